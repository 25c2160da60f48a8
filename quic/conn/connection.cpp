/*
 * Runs one QUIC connection as a state machine without sockets or a clock: the caller passes in
 * datagrams and the current time, and polls for datagrams to send, events and the next deadline.
 * on_datagram decrypts packets and hands their frames to the stream, CID, TLS and path state;
 * answers are left as pending flags, which poll_transmit turns into frames. Lost packets are not
 * resent as such, their flags are set again. Initial and Handshake spaces belong to the
 * connection, while a 1-RTT space belongs to a path. Input can change the deadline and the pending
 * output, so both are polled again after it.
 */
#include "quic/conn/connection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "quic/conn/scheduler.hpp"
#include "quic/recovery/persistent_congestion.hpp"
#include "quic/wire/codepoints.hpp"
#include "quic/wire/packet.hpp"

namespace quic::conn {

namespace ft = wire::frame_type;
using support::unexpected;
using namespace std::chrono_literals;

namespace {

// This also bounds duplicate detection: once so many ranges are held, a packet number below the
// lowest of them is dropped, since its range may have been thrown away.
constexpr std::size_t max_ack_ranges = 32;    // ranges kept per space and sent per ACK
// Further packets are dropped, which to the peer looks like ordinary loss.
constexpr std::size_t max_undecryptable = 8;  // packets held while their keys are missing
constexpr std::size_t max_local_cids = 4;     // CIDs we issue on path 0
// build_datagram also sets this much aside for the last packet when it coalesces several into one
// datagram.
constexpr std::size_t min_packet_room = 48;   // do not start a packet in less room
constexpr std::uint32_t probes_per_pto = 2;
// The shortest stateless reset: a first byte, 4 unpredictable bytes and the 16-byte token (RFC 9000 §10.3).
constexpr std::size_t min_stateless_reset_len = 21;
// Caps the exponent, not the factor: the PTO grows to at most 2^16 = 65536 times its base, and the
// shift stays within an int.
constexpr int max_pto_backoff = 16;
constexpr std::size_t max_observed_queued = 64;  // unread address reports; the oldest go first
constexpr std::size_t max_path_events = 64;      // unread path events; the oldest go first
// Data held back by the pacer waits until this many datagrams may leave, not one: each wake-up of the
// sender then carries a segmented batch, at the same long-run rate (the bucket holds ten).
constexpr std::size_t pacing_release_datagrams = 5;
constexpr std::uint64_t spare_cids_per_path = 2;  // issued for each path id not yet in use
constexpr std::size_t max_failed_paths = 64;      // network paths remembered as failing validation
// PTOs in a row after which a path is taken for dead while another one is open: data leaves it.
constexpr std::uint32_t dead_path_ptos = 3;
// RFC 9000's max_ack_delay default, assumed until the peer's transport parameters arrive.
constexpr Duration default_peer_max_ack_delay = 25ms;

// Index into spaces_, level_keys_ and the CRYPTO streams. It must agree with level_index, which
// reaches the same CRYPTO streams from a TLS level, and with the places that write 0 for Initial,
// 1 for Handshake and 2 for 1-RTT directly.
int idx(SpaceId s) { return static_cast<int>(s); }

tls::Level level_of(SpaceId s) {
    switch (s) {
        case SpaceId::initial:
            return tls::Level::initial;
        case SpaceId::handshake:
            return tls::Level::handshake;
        default:
            return tls::Level::application;
    }
}

// A level without a CRYPTO stream here gives -1, which on_handshake_data tests before it uses the
// index.
int level_index(tls::Level l) {
    switch (l) {
        case tls::Level::initial:
            return 0;
        case tls::Level::handshake:
            return 1;
        case tls::Level::application:
            return 2;
        default:
            return -1;
    }
}

SpaceId space_of(wire::PacketType t) {
    switch (t) {
        case wire::PacketType::initial:
            return SpaceId::initial;
        case wire::PacketType::handshake:
            return SpaceId::handshake;
        default:
            return SpaceId::application;
    }
}

// Relies on the frame types from path_abandon to path_cids_blocked being contiguous; a type added
// inside that range counts as multipath too.
bool is_multipath_frame(std::uint64_t type) {
    return type == ft::path_ack || type == ft::path_ack_ecn ||
           (type >= ft::path_abandon && type <= ft::path_cids_blocked);
}

TransportError violation(std::uint64_t frame, const char* reason) {
    return TransportError{wire::error::protocol_violation, frame, reason};
}

Duration from_ms(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

// What we allow the peer in one DATAGRAM frame when we accept datagrams at all.
constexpr std::uint64_t local_max_datagram_frame = 65535;
// A 1-RTT packet's fixed cost besides the DCID: first byte, the longest packet number, the AEAD tag.
constexpr std::size_t short_header_overhead = 1 + 4 + crypto::aead_tag_len;

stream::StreamSettings stream_settings(const TransportSettings& t) {
    stream::StreamSettings s;
    s.max_streams_bidi = t.max_streams_bidi;
    s.max_streams_uni = t.max_streams_uni;
    s.stream_receive_window = t.stream_receive_window;
    s.receive_window = t.receive_window;
    s.send_window = t.send_window;
    return s;
}

// The largest DATAGRAM payload whose frame (type, length, payload) stays within `frame_limit`.
std::size_t datagram_payload_within(std::uint64_t frame_limit) {
    // Guards the subtraction below. The search starts at the limit less the type byte and steps
    // down until the length field fits as well: for a limit of 100, n = 99 and 98 need 102 and 101
    // bytes, and n = 97 needs 1 + 2 + 97 = 100. It takes at most eight steps, the longest varint.
    if (frame_limit < 2) return 0;
    std::uint64_t n = frame_limit - 1;
    while (n > 0 && 1 + wire::varint_size(n) + n > frame_limit) --n;
    return static_cast<std::size_t>(n);
}

}  // namespace

const char* to_string(ConnectionError::Kind k) {
    switch (k) {
        case ConnectionError::Kind::version_mismatch:
            return "version_mismatch";
        case ConnectionError::Kind::transport_error:
            return "transport_error";
        case ConnectionError::Kind::connection_closed:
            return "connection_closed";
        case ConnectionError::Kind::application_closed:
            return "application_closed";
        case ConnectionError::Kind::reset:
            return "reset";
        case ConnectionError::Kind::timed_out:
            return "timed_out";
        case ConnectionError::Kind::locally_closed:
            return "locally_closed";
        case ConnectionError::Kind::cids_exhausted:
            return "cids_exhausted";
    }
    return "?";
}

const char* to_string(SpaceId s) {
    switch (s) {
        case SpaceId::initial:
            return "initial";
        case SpaceId::handshake:
            return "handshake";
        case SpaceId::application:
            return "application";
    }
    return "?";
}

const char* to_string(State s) {
    switch (s) {
        case State::handshaking:
            return "handshaking";
        case State::established:
            return "established";
        case State::closing:
            return "closing";
        case State::draining:
            return "draining";
        case State::drained:
            return "drained";
    }
    return "?";
}

// Receives the TLS session's callbacks and writes their results straight into the connection. They
// run inside calls to the session, where there is no way to return a key failure, so it is noted
// in key_error_ and tested once control is back in feed_tls, on_datagram or poll_transmit.
struct TlsEvents final : tls::SessionEvents {
    explicit TlsEvents(Connection& c) : conn(c) {}
    void on_handshake_data(tls::Level level, std::span<const std::uint8_t> data) override;
    void on_secret(tls::Level level, crypto::Direction dir, crypto::CipherSuite suite,
                   std::span<const std::uint8_t> secret) override;
    support::Expected<void, TransportError> on_peer_transport_parameters(
        std::span<const std::uint8_t> data) override;
    Connection& conn;
};

// Private operations, kept out of the header.
struct Connection::Impl {
    using C = Connection;

    // ---- small helpers ----
    // Initial and Handshake belong to the connection; the 1-RTT space to a path (path 0 by default).
    static Space& space(C& c, SpaceId s) {
        // Without a path argument, 1-RTT means path 0. The entry must therefore exist for the
        // whole life of the connection: the constructor adds it, and discard_path marks it
        // discarded instead of removing it.
        return s == SpaceId::application ? c.paths_[0]->app : c.spaces_[idx(s)];
    }
    static const Space& space(const C& c, SpaceId s) {
        return s == SpaceId::application ? c.paths_[0]->app : c.spaces_[idx(s)];
    }
    static Space& space(C& c, SpaceId s, PathState& p) { return s == SpaceId::application ? p.app : c.spaces_[idx(s)]; }
    static const Space& space(const C& c, SpaceId s, const PathState& p) {
        return s == SpaceId::application ? p.app : c.spaces_[idx(s)];
    }

    // A discarded path 0 keeps its table entry (Initial and Handshake hang on it) but is gone.
    static PathState* find_path(C& c, wire::PathId id) {
        for (auto& p : c.paths_)
            if (p->id == id && !p->discarded) return p.get();
        return nullptr;
    }
    static const PathState* find_path(const C& c, wire::PathId id) {
        for (const auto& p : c.paths_)
            if (p->id == id && !p->discarded) return p.get();
        return nullptr;
    }
    // Paths that are open or being validated.
    static std::size_t live_paths(const C& c) {
        // A discarded path 0 is still in the table, but its life remains abandoned, so it is not
        // counted.
        std::size_t n = 0;
        for (const auto& p : c.paths_) n += p->life != PathState::Life::abandoned;
        return n;
    }
    static std::size_t open_paths(const C& c) {
        std::size_t n = 0;
        for (const auto& p : c.paths_) n += p->usable();
        return n;
    }

    // The 1-RTT space is not discarded, so its key alone decides. The handshake spaces need both
    // tests, because their keys may not have arrived yet or may already be gone.
    static bool has_seal(const C& c, SpaceId s) {
        if (s == SpaceId::application) return c.one_rtt_.seal != nullptr;
        return !space(c, s).discarded && static_cast<bool>(c.level_keys_[idx(s)].seal);
    }

    static Duration peer_max_ack_delay(const C& c) {
        return c.peer_params_ ? from_ms(c.peer_params_->max_ack_delay_ms) : default_peer_max_ack_delay;
    }

    // The plain interval without backoff, which loss_detection_timer applies itself. The peer's
    // ack delay counts only once the handshake is confirmed; before that, its 1-RTT packets do not
    // arm a PTO either.
    static Duration pto_interval(const C& c, const PathState& p) {
        return p.rtt.pto_base() + (c.handshake_confirmed_ ? peer_max_ack_delay(c) : Duration::zero());
    }
    static Duration pto_interval(const C& c) { return pto_interval(c, *c.paths_[0]); }
    // The largest PTO of the paths still in use (closing and retention periods).
    static Duration largest_pto(const C& c) {
        Duration d = pto_interval(c);
        for (const auto& p : c.paths_)
            if (p->life != PathState::Life::abandoned) d = std::max(d, pto_interval(c, *p));
        return d;
    }

    // Zero means no limit on either side, and otherwise the smaller value wins: 0 here and 30 s at
    // the peer gives 30 s, 10 s and 30 s gives 10 s.
    static Duration idle_timeout(const C& c) {
        Duration ours = c.cfg_.settings.idle_timeout;
        if (c.peer_params_ && c.peer_params_->max_idle_timeout_ms) {
            const Duration theirs = from_ms(c.peer_params_->max_idle_timeout_ms);
            if (ours == Duration::zero() || theirs < ours) ours = theirs;
        }
        return ours;
    }

    static std::optional<Instant> idle_deadline(const C& c) {
        const Duration t = idle_timeout(c);
        if (t == Duration::zero()) return std::nullopt;
        // The floor of three PTOs leaves time for lost packets to be probed before the connection
        // is given up: with a timeout of 100 ms and a PTO of 200 ms the connection lasts 600 ms.
        return c.idle_start_ + std::max(t, 3 * pto_interval(c));
    }

    // A PING goes out after this much silence in both directions, once the handshake is complete.
    static std::optional<Instant> keep_alive_deadline(const C& c) {
        const auto& k = c.cfg_.settings.keep_alive_interval;
        // No deadline while a PING is waiting to go out. The old one would lie in the past and
        // wake the caller again and again without anything new to do.
        if (!k || c.state_ != State::established || c.ping_pending_) return std::nullopt;
        return c.last_activity_ + *k;
    }

    // The reference points into the CID table, or to a static empty CID when the path has none. It
    // must not be kept across a call that adds or retires the peer's CIDs.
    static const wire::ConnectionId& active_dcid(const C& c, const PathState& p) {
        static const wire::ConnectionId none;
        const PeerCid* cid = c.cids_.active(p.id);
        return cid ? cid->cid : none;
    }
    static const wire::ConnectionId& active_dcid(const C& c) { return active_dcid(c, *c.paths_[0]); }

    static void set_state(C& c, State s) {
        c.state_ = s;
        if (c.tracer_) c.tracer_->on_state(s);
    }

    // ---- creation ----
    static wire::TransportParameters local_params(const C& c) {
        const auto& s = c.cfg_.settings;
        wire::TransportParameters p;
        const auto ms = [](Duration d) {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        p.max_idle_timeout_ms = ms(s.idle_timeout);
        p.max_udp_payload_size = s.max_udp_payload_size;
        p.initial_max_data = s.receive_window;
        p.initial_max_stream_data_bidi_local = s.stream_receive_window;
        p.initial_max_stream_data_bidi_remote = s.stream_receive_window;
        p.initial_max_stream_data_uni = s.stream_receive_window;
        p.initial_max_streams_bidi = s.max_streams_bidi;
        p.initial_max_streams_uni = s.max_streams_uni;
        p.ack_delay_exponent = s.ack_delay_exponent;
        p.max_ack_delay_ms = ms(s.max_ack_delay);
        p.active_connection_id_limit = s.active_connection_id_limit;
        if (s.datagram_receive_buffer) p.max_datagram_frame_size = local_max_datagram_frame;
        switch (s.address_discovery) {
            case AddressDiscovery::none: break;
            case AddressDiscovery::provide: p.address_discovery = 0; break;
            case AddressDiscovery::receive: p.address_discovery = 1; break;
            case AddressDiscovery::both: p.address_discovery = 2; break;
        }
        if (s.max_path_id) p.initial_max_path_id = *s.max_path_id;
        // The client merely says that it takes part, with 0, while the server sends its limit.
        // Settings that are switched off leave their parameter absent.
        if (s.nat_traversal_limit) p.nat_traversal = c.side_ == Side::client ? 0 : s.nat_traversal_limit;
        p.initial_source_connection_id = c.initial_scid_;
        if (c.side_ == Side::server) {
            p.original_destination_connection_id = c.original_dcid_;
            p.stateless_reset_token = c.cids_.find_local(0, 0)->reset_token;
            p.retry_source_connection_id = c.retry_scid_;
        }
        return p;
    }

    // Both directions come from one destination CID, and the roles are crossed: what the client
    // seals with is what the server opens with. on_retry calls this a second time, because a Retry
    // changes the CID the secrets are derived from.
    static bool install_initial_keys(C& c, const wire::ConnectionId& dcid) {
        crypto::InitialSecrets secrets;
        if (!crypto::derive_initial_secrets(dcid, secrets)) return false;
        const bool client = c.side_ == Side::client;
        auto& k = c.level_keys_[0];
        k.seal = crypto::make_directional_keys(crypto::initial_suite,
                                               (client ? secrets.client : secrets.server).span(),
                                               crypto::Direction::seal);
        k.open = crypto::make_directional_keys(crypto::initial_suite,
                                               (client ? secrets.server : secrets.client).span(),
                                               crypto::Direction::open);
        return k.seal && k.open;
    }

    // The event object must exist before the session does, since start() can already call back
    // with handshake bytes and secrets. The caller must have set the CIDs by now, as they are
    // encoded into the transport parameters.
    static support::Expected<void, TransportError> start_tls(C& c) {
        c.tls_events_ = std::make_unique<TlsEvents>(c);
        const auto local = local_params(c);
        if (c.tracer_) c.tracer_->on_local_parameters(local);
        auto params = wire::encode_transport_parameters(local, c.side_);
        auto session =
            c.cfg_.crypto->new_session(c.side_ == Side::client ? c.cfg_.server_name : std::string_view{},
                                       std::move(params), *c.tls_events_);
        if (!session) return unexpected(session.error());
        c.tls_ = std::move(*session);
        return c.tls_->start();
    }

    // The endpoint hears of the CID through an event queued here, before the peer can be told of
    // it in a frame, so that packets addressed to it can be routed when they come.
    static const LocalCid& add_local_cid(C& c, wire::PathId path, const wire::ConnectionId& cid) {
        const LocalCid& l = c.cids_.add_local(path, cid, c.cfg_.cids->reset_token(cid));
        c.endpoint_events_.push_back({EndpointEvent::Kind::new_cid, cid});
        return l;
    }

    // ---- receiving ----
    static void process_datagram(C& c, Instant now, const RecvMeta& meta, std::span<std::uint8_t> data) {
        std::size_t off = 0;
        wire::ConnectionId first_dcid;
        // Walks the coalesced packets by the length in each header. A packet that cannot be
        // decrypted is skipped and the next one is still tried, for instance a Handshake packet
        // behind an Initial whose keys are gone.
        while (off < data.size() && c.state_ != State::drained) {
            auto rest = data.subspan(off);
            auto hdr = wire::parse_header(rest, c.initial_scid_.size());
            if (!hdr) break;  // the rest of the datagram cannot be parsed
            if (off == 0)
                first_dcid = hdr->dcid;
            else if (!(hdr->dcid == first_dcid))
                break;  // coalesced packets share one DCID
            process_packet(c, now, meta, rest.first(hdr->length), *hdr, false);
            off += hdr->length;
        }
    }

    // The bytes are copied, because the span refers to the caller's datagram, which does not
    // outlive the call.
    static void buffer_packet(C& c, const RecvMeta& meta, std::span<const std::uint8_t> packet) {
        if (c.undecryptable_.size() >= max_undecryptable) return;
        c.undecryptable_.push_back({{packet.begin(), packet.end()}, meta});
    }

    static void flush_undecryptable(C& c, Instant now) {
        // Keys may have arrived; try the held packets again (those still undecryptable return).
        for (int round = 0; round < 3 && !c.undecryptable_.empty(); ++round) {
            auto held = std::move(c.undecryptable_);
            c.undecryptable_.clear();
            const std::size_t before = held.size();
            for (auto& p : held) {
                if (c.state_ == State::drained) return;
                auto hdr = wire::parse_header(p.bytes, c.initial_scid_.size());
                if (hdr)
                    process_packet(c, now, p.meta, std::span<std::uint8_t>(p.bytes).first(hdr->length), *hdr,
                                   true);
            }
            if (c.undecryptable_.size() == before) break;
        }
    }

    // Takes one packet from header to acknowledgement state: choose the space and keys, remove
    // header protection, rebuild the packet number, decrypt, drop duplicates, and only then touch
    // the connection. Up to key->open the header fields are unproven, so for Initial, Handshake
    // and 1-RTT packets nothing may be concluded from them beyond holding the packet back for
    // later keys.
    static void process_packet(C& c, Instant now, const RecvMeta& meta, std::span<std::uint8_t> packet,
                               const wire::PacketHeader& hdr, bool from_buffer) {
        switch (hdr.type) {
            case wire::PacketType::version_negotiation:
                on_version_negotiation(c, hdr);
                return;
            case wire::PacketType::retry:
                on_retry(c, packet, hdr);
                return;
            case wire::PacketType::zero_rtt:
                ++c.stats_.zero_rtt_dropped;  // 0-RTT is refused: the client repeats it in 1-RTT
                return;
            default:
                break;
        }
        const SpaceId sp = space_of(hdr.type);
        // A 1-RTT packet's DCID names its path; with multipath, an unknown CID is a stale one.
        wire::PathId path_id = 0;
        if (sp == SpaceId::application) {
            // Without multipath an unknown CID still goes to path 0, and decryption decides
            // whether the packet is ours.
            const auto known = c.cids_.path_of(hdr.dcid);
            if (c.multipath_ && !known) return;
            path_id = known.value_or(0);
        }
        // A path id without an entry is accepted only where the peer may open a path with it. The
        // path itself is created further down, after the packet has been decrypted, so that a
        // forged datagram cannot make one.
        PathState* path = find_path(c, path_id);
        if (!path && !may_open_path(c, path_id)) return;
        std::optional<Space> fresh;  // the space of a path the peer is opening, until the packet authenticates
        Space& s = path ? space(c, sp, *path) : fresh.emplace();
        if (sp != SpaceId::application && s.discarded) return;

        crypto::HeaderKey* hp = nullptr;
        if (sp == SpaceId::application) {
            // A server processes no 1-RTT packet before the handshake is complete (RFC 9001 §5.7).
            if (!c.one_rtt_.open || (c.side_ == Side::server && !c.handshake_complete_)) {
                if (!from_buffer) buffer_packet(c, meta, packet);
                return;
            }
            hp = c.one_rtt_.open_hp.get();
        } else {
            auto& k = c.level_keys_[idx(sp)].open;
            if (!k) {
                if (!from_buffer && sp == SpaceId::handshake) buffer_packet(c, meta, packet);
                return;
            }
            hp = k.header.get();
        }

        std::size_t pn_len = 0;
        if (!crypto::unprotect_header(*hp, packet, hdr.pn_offset, pn_len)) return;
        std::uint64_t truncated = 0;
        for (std::size_t i = 0; i < pn_len; ++i) truncated = (truncated << 8) | packet[hdr.pn_offset + i];
        // The packet carries the low bytes of its number, and the value nearest to the next
        // expected one is taken. With 1000 as the largest received, the single byte 0xEA stands
        // for 1002 (0x3EA).
        const std::uint64_t pn = wire::decode_packet_number(s.largest_received, truncated, pn_len);
        const std::size_t header_len = hdr.pn_offset + pn_len;
        auto header = packet.first(header_len);
        auto body = packet.subspan(header_len);

        crypto::PacketKey* key = nullptr;
        bool next_phase = false;
        if (sp == SpaceId::application) {
            auto& k = c.one_rtt_;
            const bool bit = (packet[0] & wire::key_phase_bit) != 0;
            // The key phase is one bit, so a differing bit can mean the previous phase or the
            // next. The packet number settles it: if the first packet of the current phase was
            // 100, number 95 with the other bit is a late one for the old key, and 150 is the
            // start of the peer's update. On a path that has seen nothing in this phase the bound
            // is UINT64_MAX, so the old key is used as long as it is held.
            if (bit == k.phase) {
                key = k.open.get();
            } else if (k.open_prev && pn < (path ? path->phase_first_received : UINT64_MAX)) {
                key = k.open_prev.get();
            } else {
                key = k.open_next.get();
                next_phase = true;
            }
        } else {
            key = c.level_keys_[idx(sp)].open.packet.get();
        }
        // With multipath the path id is part of the nonce, because packet numbers of different
        // paths repeat each other.
        if (!key || !key->open(c.multipath_ ? path_id : 0, pn, header, body))
            return;  // not ours or corrupted: drop silently
        // From here the datagram is known to come from the peer, so on_datagram does not look for
        // a stateless reset in its tail.
        c.authenticated_ = true;
        auto payload = body.first(body.size() - crypto::aead_tag_len);

        // The bits are under header protection and covered by the AEAD, so their value means
        // something only after decryption. They are bits 2 and 3 in a long header and bits 3 and 4
        // in a short one.
        const std::uint8_t reserved = hdr.is_long() ? (packet[0] & 0x0c) : (packet[0] & 0x18);
        if (reserved) {
            close_with_error(c, now, violation(0, "reserved header bits set"));
            return;
        }
        // keep_highest discards the oldest ranges. With the table full, a number below its lowest
        // range may or may not have been seen; it is dropped, as processing a packet twice would
        // be worse than losing it.
        if (s.received.contains(pn) || (s.largest_received >= 0 && !s.received.empty() &&
                                        pn < s.received.front().start && s.received.size() >= max_ack_ranges))
            return;  // duplicate, or too old to tell
        if (!path) {
            // The packet is authentic, so the peer really opens this path. Its size is the first
            // credit towards what may be sent back before the address is validated.
            path = &add_path(c, path_id, NetworkPath{meta.remote, meta.local_ip});
            path->bytes_received = packet.size();
            start_validation(c, now, *path, PathState::Probe::new_path);
        }
        // Needed because s may be the temporary space of a path that did not exist when decryption
        // began; what is learned from now on has to go into the path's own space.
        Space& ps = space(c, sp, *path);

        if (c.side_ == Side::client && path->id == 0 && meta.remote != path->remote &&
            static_cast<std::int64_t>(pn) > ps.largest_received) {
            path->remote = meta.remote;  // only reached while a server address change is allowed
            on_remote_changed(c, now);
        }
        // Server: a packet from a new client address (a NAT rebinding) moves the path only when it is
        // the newest of its space and carries more than probing frames (RFC 9000 §9.3); decided
        // after its frames are processed.
        const bool migrate = c.side_ == Side::server && meta.remote != path->remote &&
                             sp == SpaceId::application && static_cast<std::int64_t>(pn) > ps.largest_received;
        // Rotates only after the next key has opened a packet, so a flipped phase bit alone cannot
        // force an update. This must come before the comparison below, which needs the new phase.
        if (next_phase) peer_key_update(c, now, *path, pn);
        if (sp == SpaceId::application && (((packet[0] & wire::key_phase_bit) != 0) == c.one_rtt_.phase))
            path->phase_first_received = std::min(path->phase_first_received, pn);

        // Later Initials do not change the CID again. The source CID is also remembered for
        // on_peer_transport_parameters, which compares it with the value the server sends under
        // TLS.
        if (c.side_ == Side::client && sp == SpaceId::initial && !c.received_initial_) {
            // The server's first Initial fixes the CID we send to from now on.
            c.received_initial_ = true;
            c.peer_initial_scid_ = hdr.scid;
            c.cids_.reset_peer(hdr.scid);
        }
        // After this a Version Negotiation packet is ignored, since the server has shown that it
        // speaks our version.
        c.received_any_ = true;
        if (c.tracer_) c.tracer_->on_packet_received(sp, path->id, pn, packet.size());
        // A Handshake packet proves the client owns its address (RFC 9000 §8.1). This must hold even
        // when the packet completes the handshake and its space is discarded while it is processed.
        if (c.side_ == Side::server && sp == SpaceId::handshake) c.paths_[0]->validated = true;

        bool eliciting = false;
        if (c.state_ == State::closing) {
            // Only a peer CONNECTION_CLOSE matters now; anything else earns another close frame.
            wire::Reader r(payload);
            while (!r.empty()) {
                auto f = wire::decode_frame(r);
                if (!f) break;
                if (auto* cc = std::get_if<wire::ConnectionClose>(&*f)) {
                    on_peer_close(c, now, *cc);
                    return;
                }
            }
            // Answer with exponential spacing: the 1st, 2nd, 4th, 8th... packet.
            const std::uint64_t n = ++c.close_responses_;
            if ((n & (n - 1)) == 0) c.close_pending_ = true;
            return;
        }

        bool probing_only = true;
        const wire::PathId pid = path->id;
        auto r = process_frames(c, now, sp, *path, payload, hdr, eliciting, probing_only);
        if (!r) {
            close_with_error(c, now, r.error());
            return;
        }
        if (c.state_ == State::draining || c.state_ == State::drained) return;
        path = find_path(c, pid);  // frames may have discarded it
        if (!path) return;
        // The space is taken anew from the path just looked up, because the references from before
        // process_frames may no longer hold.
        Space& s2 = space(c, sp, *path);
        if (migrate && !probing_only) migrate_path(c, now, *path, meta, packet.size());
        if (sp != SpaceId::application && s2.discarded) return;  // the packet completed this space
        if (sp == SpaceId::application) path->last_received = now;
        // Comes last: the migration and newest-packet tests above compare against largest_received
        // as it was before this packet.
        process_ack_state(c, now, sp, s2, pn, meta, eliciting);
    }

    // Records the packet as received, decides how soon it must be acknowledged and restarts the
    // idle period.
    static void process_ack_state(C& c, Instant now, SpaceId sp, Space& s, std::uint64_t pn,
                                  const RecvMeta& meta, bool eliciting) {

        s.received.insert(pn, pn + 1);
        s.received.keep_highest(max_ack_ranges);
        recovery::count_received_ecn(s.ecn_received, meta.ecn);
        // Has to be worked out before largest_received moves just below. After packet 6, number 7
        // is in order; 8 leaves a gap and is acknowledged at once, so that the peer learns of the
        // loss early.
        const bool in_order = static_cast<std::int64_t>(pn) == s.largest_received + 1;
        if (static_cast<std::int64_t>(pn) > s.largest_received) {
            s.largest_received = static_cast<std::int64_t>(pn);
            s.largest_received_time = now;
        }
        // Set for packets that are not ack-eliciting too, but without a deadline: their
        // acknowledgement rides along with the next packet and does not cause one, which would set
        // both sides answering each other's ACKs.
        s.ack_pending = true;
        if (eliciting) {
            ++s.unacked_eliciting;
            // Say the delay is 25 ms and the threshold 2: a first packet sets the deadline 25 ms
            // ahead and a second one brings it to now. The minimum below keeps an earlier deadline
            // from being pushed back by later packets.
            Instant due = now + c.cfg_.settings.max_ack_delay;
            if (sp != SpaceId::application || !in_order ||
                s.unacked_eliciting >= c.cfg_.settings.ack_eliciting_threshold)
                due = now;
            s.ack_deadline = s.ack_deadline ? std::min(*s.ack_deadline, due) : due;
        }
        // Receiving restarts the idle period, and clearing the flag lets the next ack-eliciting
        // send restart it once more, in count_datagram.
        c.idle_start_ = now;
        c.eliciting_sent_since_rx_ = false;

        if (c.side_ == Side::server && sp == SpaceId::handshake) {
            // Initial keys are no longer needed once the client sends Handshake packets.
            if (!c.spaces_[0].discarded) discard_space(c, SpaceId::initial);
        }
    }

    static support::Expected<void, TransportError> process_frames(C& c, Instant now, SpaceId sp, PathState& path,
                                                                  std::span<const std::uint8_t> payload,
                                                                  const wire::PacketHeader& hdr,
                                                                  bool& eliciting, bool& probing_only) {
        // A packet has to hold at least one frame; a payload that is empty after decryption is a
        // protocol violation, not a keep-alive.
        if (payload.empty()) return unexpected(violation(0, "packet without frames"));
        wire::Reader r(payload);
        while (!r.empty()) {
            auto f = wire::decode_frame(r);
            if (!f) return unexpected(TransportError{f.error().code, f.error().frame_type, f.error().reason});
            const std::uint64_t type = wire::frame_type_of(*f);
            if (!wire::frame_allowed(type, hdr.type))
                return unexpected(violation(type, "frame not allowed in this packet type"));
            // Both results are gathered over the whole packet: one ack-eliciting frame makes the
            // packet ack-eliciting, and one frame that is not a probing frame allows a migration.
            eliciting |= wire::is_ack_eliciting(type);
            probing_only = probing_only && wire::is_probing(type);
            if (c.tracer_) c.tracer_->on_frame_received(sp, path.id, *f);
            if (type >= ft::path_ack && !c.multipath_ && is_multipath_frame(type))
                return unexpected(violation(type, "multipath frame without multipath"));
            const wire::PathId pid = path.id;
            auto res = handle_frame(c, now, sp, path, *f, type, hdr);
            // If the handler took the path out of use, `path` must not be touched again, so the
            // remaining frames are skipped. That is not an error of the peer.
            if (res && !find_path(c, pid)) return {};
            if (!res) return res;
            // After a CONNECTION_CLOSE the rest of the packet has no meaning.
            if (c.state_ == State::draining || c.state_ == State::drained) return {};
        }
        return {};
    }

    static support::Expected<void, TransportError> handle_frame(C& c, Instant now, SpaceId sp, PathState& path,
                                                                const wire::Frame& frame, std::uint64_t type,
                                                                const wire::PacketHeader& hdr) {
        // Dispatches by frame type at compile time. A branch with something that can fail returns
        // its result, the others fall through to the common success at the end. Counters go up
        // before the frame is judged, so refused frames are counted as well.
        auto& fs = c.stats_.frame_rx;
        return std::visit(
            [&](const auto& f) -> support::Expected<void, TransportError> {
                using T = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<T, wire::Padding>) {
                    ++fs.padding;
                } else if constexpr (std::is_same_v<T, wire::Ping>) {
                    ++fs.ping;
                } else if constexpr (std::is_same_v<T, wire::AckFrame>) {
                    ++fs.ack;
                    // With multipath, ACK acknowledges path 0's packets.
                    if (sp != SpaceId::application) return on_ack(c, now, sp, *c.paths_[0], f, ft::ack);
                    PathState* p0 = find_path(c, 0);
                    if (!p0) return {};
                    return on_ack(c, now, sp, *p0, f, ft::ack);
                } else if constexpr (std::is_same_v<T, wire::CryptoFrame>) {
                    ++fs.crypto;
                    const int li = level_index(level_of(sp));
                    auto stored = c.crypto_recv_[li].on_frame(f.offset, f.data);
                    if (!stored) return stored;
                    return feed_tls(c, now, sp);
                } else if constexpr (std::is_same_v<T, wire::NewToken>) {
                    ++fs.new_token;
                    if (c.side_ == Side::server)
                        return unexpected(violation(type, "NEW_TOKEN from a client"));
                    if (c.cfg_.token_store && !f.token.empty())
                        c.cfg_.token_store->insert(c.cfg_.server_name, {f.token.begin(), f.token.end()});
                } else if constexpr (std::is_same_v<T, wire::NewConnectionId>) {
                    ++fs.new_connection_id;
                    return on_new_connection_id(c, 0, f.sequence, f.retire_prior_to, f.cid, f.reset_token, type);
                } else if constexpr (std::is_same_v<T, wire::RetireConnectionId>) {
                    ++fs.retire_connection_id;
                    return on_retire_connection_id(c, 0, f.sequence, hdr.dcid, type);
                } else if constexpr (std::is_same_v<T, wire::PathChallenge>) {
                    ++fs.path_challenge;
                    // One slot per path: a second challenge that arrives before the answer has
                    // left replaces the first, and only the newest is answered.
                    path.response = f.data;  // answered on the path it came on
                } else if constexpr (std::is_same_v<T, wire::PathResponse>) {
                    ++fs.path_response;
                    on_path_response(c, now, f.data);
                } else if constexpr (std::is_same_v<T, wire::ConnectionClose>) {
                    ++fs.connection_close;
                    on_peer_close(c, now, f);
                } else if constexpr (std::is_same_v<T, wire::HandshakeDone>) {
                    ++fs.handshake_done;
                    if (c.side_ == Side::server)
                        return unexpected(violation(type, "HANDSHAKE_DONE from a client"));
                    if (!c.handshake_confirmed_) confirm_handshake(c, now);
                } else if constexpr (std::is_same_v<T, wire::StreamFrame>) {
                    ++fs.stream;
                    return c.streams_.on_stream(f);
                } else if constexpr (std::is_same_v<T, wire::ResetStream>) {
                    ++fs.reset_stream;
                    return c.streams_.on_reset_stream(f);
                } else if constexpr (std::is_same_v<T, wire::StopSending>) {
                    ++fs.stop_sending;
                    return c.streams_.on_stop_sending(f);
                } else if constexpr (std::is_same_v<T, wire::MaxData>) {
                    ++fs.max_data;
                    return c.streams_.on_max_data(f);
                } else if constexpr (std::is_same_v<T, wire::MaxStreamData>) {
                    ++fs.max_stream_data;
                    return c.streams_.on_max_stream_data(f);
                } else if constexpr (std::is_same_v<T, wire::MaxStreams>) {
                    ++fs.max_streams;
                    return c.streams_.on_max_streams(f);
                } else if constexpr (std::is_same_v<T, wire::DataBlocked>) {
                    ++fs.data_blocked;
                } else if constexpr (std::is_same_v<T, wire::StreamDataBlocked>) {
                    ++fs.stream_data_blocked;
                    return c.streams_.on_stream_data_blocked(f);
                } else if constexpr (std::is_same_v<T, wire::StreamsBlocked>) {
                    ++fs.streams_blocked;
                } else if constexpr (std::is_same_v<T, wire::Datagram>) {
                    ++fs.datagram;
                    return on_datagram_frame(c, f);
                } else if constexpr (std::is_same_v<T, wire::ObservedAddress>) {
                    ++fs.other;
                    return on_observed_address(c, type, path, f);
                } else if constexpr (std::is_same_v<T, wire::PathAck>) {
                    ++fs.ack;
                    PathState* p = find_path(c, f.path_id);
                    if (!p) {
                        if (f.path_id > c.local_max_path_id_)
                            return unexpected(violation(type, "PATH_ACK for a path id above the limit"));
                        return {};  // a path already discarded
                    }
                    return on_ack(c, now, sp, *p, f.ack, type);
                } else if constexpr (std::is_same_v<T, wire::PathAbandon>) {
                    ++fs.other;
                    return on_path_abandon(c, now, f);
                } else if constexpr (std::is_same_v<T, wire::PathStatus>) {
                    ++fs.other;
                    return on_path_status(c, f, type);
                } else if constexpr (std::is_same_v<T, wire::PathNewConnectionId>) {
                    ++fs.new_connection_id;
                    if (f.path_id > c.local_max_path_id_)
                        return unexpected(violation(type, "connection ID for a path id above the limit"));
                    return on_new_connection_id(c, f.path_id, f.sequence, f.retire_prior_to, f.cid, f.reset_token,
                                                type);
                } else if constexpr (std::is_same_v<T, wire::PathRetireConnectionId>) {
                    ++fs.retire_connection_id;
                    return on_retire_connection_id(c, f.path_id, f.sequence, hdr.dcid, type);
                } else if constexpr (std::is_same_v<T, wire::MaxPathId>) {
                    ++fs.other;
                    // The limit only rises, so a reordered older frame changes nothing. A higher
                    // limit makes more path ids usable, and those need CIDs.
                    if (f.maximum > c.peer_max_path_id_) {
                        c.peer_max_path_id_ = f.maximum;
                        issue_cids(c);
                    }
                } else if constexpr (std::is_same_v<T, wire::PathsBlocked>) {
                    ++fs.other;  // we raise our limit as paths go; nothing more to give now
                } else if constexpr (std::is_same_v<T, wire::PathCidsBlocked>) {
                    ++fs.other;
                    if (f.path_id > c.local_max_path_id_)
                        return unexpected(violation(type, "PATH_CIDS_BLOCKED for a path id above the limit"));
                    issue_cids(c);
                } else {
                    // ADD_ADDRESS, REMOVE_ADDRESS and REACH_OUT.
                    ++fs.other;
                    auto r = c.nat_.on_frame(now, frame, type);
                    if (c.nat_.take_ready_signal()) c.events_.push_back(NatEventsReady{});
                    return r;
                }
                return {};
            },
            frame);
    }

    static support::Expected<void, TransportError> feed_tls(C& c, Instant now, SpaceId sp) {
        const tls::Level level = level_of(sp);
        auto& rs = c.crypto_recv_[level_index(level)];
        if (!c.tls_) {
            // After confirmation only session tickets come, and no ticket of ours is ever redeemed.
            for (auto data = rs.readable(); !data.empty(); data = rs.readable()) rs.consume(data.size());
            return {};
        }
        // Hands TLS the contiguous bytes at hand. Its callbacks may install keys and queue our own
        // handshake bytes during the call, which is why key_error_ is tested right after the loop.
        for (;;) {
            auto data = rs.readable();
            if (data.empty()) break;
            auto r = c.tls_->on_handshake_data(level, data);
            rs.consume(data.size());
            if (!r) return unexpected(r.error());
        }
        if (c.key_error_)
            return unexpected(TransportError{wire::error::internal_error, 0, "cannot create packet keys"});
        // On a server this confirms the handshake and thereby frees the session, so tls_ must not
        // be used after the call. The flag makes the transition happen once.
        if (!c.handshake_complete_ && c.tls_->is_handshake_complete()) on_handshake_complete(c, now);
        return {};
    }

    static support::Expected<void, TransportError> on_datagram_frame(C& c, const wire::Datagram& f) {
        const auto& limit = c.cfg_.settings.datagram_receive_buffer;
        // Without a receive buffer the transport parameter was not sent, so the peer had no right
        // to send the frame.
        if (!limit) return unexpected(violation(ft::datagram, "DATAGRAM without max_datagram_frame_size"));
        // The limit counts the whole frame: the type byte, the length field if there is one, and
        // the payload.
        if (1 + (f.has_length ? wire::varint_size(f.data.size()) : 0) + f.data.size() > local_max_datagram_frame)
            return unexpected(violation(ft::datagram, "DATAGRAM above max_datagram_frame_size"));
        if (f.data.size() > *limit) return {};  // could never fit the buffer
        // A full buffer makes room by dropping the oldest datagrams.
        while (!c.datagrams_in_.empty() && c.datagrams_in_bytes_ + f.data.size() > *limit) {
            c.datagrams_in_bytes_ -= c.datagrams_in_.front().size();
            c.datagrams_in_.front().clear();
            c.datagrams_in_.pop_front();
        }
        c.datagrams_in_.push_back(std::vector<std::uint8_t>(f.data.begin(), f.data.end()));
        c.datagrams_in_bytes_ += f.data.size();
        // One event per unsuccessful read: read_datagram sets the flag when it finds the queue
        // empty. A reader therefore has to read until it gets nothing before it is told again.
        if (c.want_datagram_) {
            c.want_datagram_ = false;
            c.events_.push_back(stream::DatagramReceived{});
        }
        return {};
    }

    // ---- address discovery ----
    static bool sends_observations(const C& c) {
        if (c.observation_.unrequested) return true;
        return provides_addresses(c.cfg_.settings.address_discovery) && c.peer_params_ &&
               c.peer_params_->address_discovery && *c.peer_params_->address_discovery != 0;
    }

    static support::Expected<void, TransportError> on_observed_address(C& c, std::uint64_t type,
                                                                       const PathState& path,
                                                                       const wire::ObservedAddress& f) {
        if (!receives_addresses(c.cfg_.settings.address_discovery))
            return unexpected(violation(type, "OBSERVED_ADDRESS not requested"));
        if (c.multipath_) push_path_event(c, PathObservedAddress{path.id, f.address});
        // Reordered or repeated reports are older news.
        if (c.observed_highest_ && f.sequence <= *c.observed_highest_) return {};
        // Kept apart from the queue, so that reading the queue empty does not let an old report in
        // again. With 4 seen, a late 3 is dropped and 5 is taken.
        c.observed_highest_ = f.sequence;
        if (c.observed_in_.size() >= max_observed_queued) c.observed_in_.pop_front();
        c.observed_in_.push_back(ObservedAddress{f.sequence, f.address});
        if (c.want_observed_) {
            c.want_observed_ = false;
            c.events_.push_back(ObservedAddressReceived{});
        }
        return {};
    }

    // The address to report now: the scripted one, else where the peer's packets come from.
    static const wire::SocketAddrV6& observed_target(const C& c) {
        return c.observation_.scripted ? *c.observation_.scripted : c.paths_[0]->remote;
    }

    // A new report is due (first 1-RTT flight, or the peer's address changed); at most one per RTT.
    static void queue_observation(C& c, Instant now) {
        auto& o = c.observation_;
        if (!c.handshake_complete_ || !sends_observations(c)) return;
        // The peer already knows this address and nothing newer is waiting, so a planned report is
        // called off, for example after the address changed and changed back.
        if (o.sent_address && *o.sent_address == observed_target(c) && !o.send_new) {
            o.wait_until.reset();
            return;
        }
        // With an RTT of 50 ms and a report sent at 100 ms, a change at 120 ms waits until 150 ms,
        // when on_timeout sets send_new. The address itself is read as the frame is written, so
        // several changes in between end in one report of the latest.
        const Duration rtt = c.paths_[0]->rtt.smoothed();
        if (o.last_sent && now < *o.last_sent + rtt) {
            o.wait_until = *o.last_sent + rtt;
        } else {
            o.wait_until.reset();
            o.send_new = true;
        }
    }

    static void on_remote_changed(C& c, Instant now) { queue_observation(c, now); }

    // ---- paths ----
    static PathState& add_path(C& c, wire::PathId id, const NetworkPath& np) {
        auto p = std::make_unique<PathState>(c.cfg_.settings, id);
        p->remote = np.remote;
        p->local_ip = np.local_ip;
        p->phase_first_sent = 0;
        c.paths_.push_back(std::move(p));
        return *c.paths_.back();
    }

    // A server takes a packet on a path id it has not seen as the peer opening that path.
    static bool may_open_path(const C& c, wire::PathId id) {
        // The id must lie within the limit we announced and must not have been used before: a
        // retired id stays spent, so a late packet cannot bring its path back.
        return c.multipath_ && c.side_ == Side::server && c.handshake_confirmed_ && id != 0 &&
               id <= c.local_max_path_id_ && !path_retired(c, id);
    }

    // Validation gives up after 3 PTO, and never sooner than 6 initial RTTs (RFC 9000 §8.2.4).
    static void start_validation(C& c, Instant now, PathState& p, PathState::Probe why) {
        // New random data takes the place of any earlier challenge, so a response to the earlier
        // one no longer counts.
        ChallengeData data;
        c.cfg_.random->fill(data);
        p.challenge = data;
        p.challenge_pending = true;
        p.probe = why;
        // With a PTO of 100 ms and an initial RTT of, say, 333 ms, the second term wins and
        // validation lasts 1998 ms.
        p.validation_deadline =
            now + std::max(3 * pto_interval(c, p), 6 * c.cfg_.settings.initial_rtt);
        // Only a new path waits for the result before it carries data. A path that is checked
        // again after a migration or a network change stays open meanwhile.
        if (why == PathState::Probe::new_path) {
            p.life = PathState::Life::validating;
            p.last_received = now;
        }
    }

    static void on_path_response(C& c, Instant now, const ChallengeData& data) {
        for (auto& pp : c.paths_) {
            PathState& p = *pp;
            // Matched by the data alone, whichever path the response arrived on. Data that fits no
            // outstanding challenge is ignored, which also covers repeated responses and those to
            // a replaced challenge.
            if (!p.challenge || *p.challenge != data) continue;
            p.challenge.reset();
            p.challenge_pending = false;
            p.validation_deadline.reset();
            p.validated = true;
            // The new address has proved itself, so there is no going back to the old one any
            // more.
            p.fallback_remote.reset();
            p.fallback_local_ip.reset();
            // The path can carry data from now on. Its idle and keep-alive periods count from this
            // moment, not from when validation began.
            if (p.life == PathState::Life::validating) {
                p.life = PathState::Life::open;
                p.last_received = now;
                p.last_sent = now;
                start_pmtud(c, now, p);
            }
            // Reported once in the life of a path: validating it again after a network change
            // raises no second event. Path 0 is announced by the handshake events instead.
            if (p.id != 0 && p.usable() && !p.established_reported) {
                p.established_reported = true;
                push_path_event(c, PathEstablished{p.id});
            }
            return;
        }
    }

    // The queue is bounded, so an application that does not read loses the oldest events, and
    // path_events_missed_ counts them. The wake-up event is raised only while a reader has asked
    // for it.
    static void push_path_event(C& c, PathEvent e) {
        if (c.path_events_.size() >= max_path_events) {
            c.path_events_.pop_front();
            ++c.path_events_missed_;
        }
        c.path_events_.push_back(std::move(e));
        if (c.want_path_events_) {
            c.want_path_events_ = false;
            c.events_.push_back(PathEventsReady{});
        }
    }

    // The validation of a path ran out of time.
    static void validation_failed(C& c, Instant now, PathState& p) {
        // Cleared first, or the expired deadline would fire again at once and the PTO would go on
        // repeating the challenge.
        p.challenge.reset();
        p.challenge_pending = false;
        p.validation_deadline.reset();
        switch (p.probe) {
            case PathState::Probe::new_path:
                // open_path_ensure refuses addresses on this list. When it is full the oldest
                // entry goes and that address may be tried again; on_network_change empties the
                // list.
                if (c.failed_paths_.size() >= max_failed_paths) c.failed_paths_.erase(c.failed_paths_.begin());
                c.failed_paths_.push_back(NetworkPath{p.remote, p.local_ip});
                abandon_path(c, now, p, AbandonReason::validation_failed, wire::error::path_unstable_or_poor);
                return;
            case PathState::Probe::migration:
                if (p.fallback_remote) {
                    // Back to the last address that proved itself; the new one never answered.
                    p.remote = *p.fallback_remote;
                    p.local_ip = p.fallback_local_ip;
                    p.fallback_remote.reset();
                    p.fallback_local_ip.reset();
                    p.validated = true;
                    p.reset_estimates(now, c.cfg_.settings);
                    if (p.id == 0) on_remote_changed(c, now);
                    return;
                }
                [[fallthrough]];
            // The count asks for an open path besides this one: if p is usable itself it needs 2 >
            // 1, otherwise 1 > 0 is enough.
            case PathState::Probe::network_change:
                // With another path to go on, the path is given up; the only path simply stops
                // being probed and the idle timeout decides.
                if (c.multipath_ && open_paths(c) > (p.usable() ? 1u : 0u))
                    abandon_path(c, now, p,
                                 p.probe == PathState::Probe::network_change ? AbandonReason::network_change
                                                                             : AbandonReason::validation_failed,
                                 wire::error::path_unstable_or_poor);
                return;
        }
    }

    // PATH_ABANDON goes out (unless the peer abandoned first and we answer), the peer's CIDs for the
    // path are retired at once, and what was in flight there is given up as lost so that it is sent
    // again on the paths that remain. The state stays 3 PTO for late packets.
    static void abandon_path(C& c, Instant now, PathState& p, AbandonReason reason, std::uint64_t code,
                             std::uint64_t peer_code = 0) {
        // A second call does nothing, so the peer's PATH_ABANDON that crosses ours neither repeats
        // the event nor extends the retention.
        if (p.life == PathState::Life::abandoned) return;
        p.life = PathState::Life::abandoned;
        p.abandon_pending = c.multipath_;
        p.abandon_code = code;
        // The challenge has to go before give_up_in_flight runs, which would otherwise mark a
        // PATH_CHALLENGE among the lost packets as pending again.
        p.challenge.reset();
        p.challenge_pending = false;
        p.validation_deadline.reset();
        p.response.reset();
        p.ping_pending = false;
        c.cids_.retire_all_peer(p.id);
        give_up_in_flight(c, p);
        // Taken from the slowest path still in use, because packets and acknowledgements for this
        // path may arrive by way of another one.
        p.discard_at = now + 3 * largest_pto(c);
        push_path_event(c, PathAbandoned{p.id, reason, peer_code});
        // A connection whose last path goes has no way to carry data, so it is closed. During the
        // handshake this test is left out.
        if (c.state_ == State::established && live_paths(c) == 0)
            close_with_error(c, now, TransportError{wire::error::no_viable_path, ft::path_abandon, "no path left"});
    }

    // What the path has in flight is taken as lost, so that it goes again on other paths.
    static void give_up_in_flight(C& c, PathState& p) {
        // Hands the packets' frames back through on_packet_lost, while the congestion controller
        // only has the bytes taken out of flight, without treating them as a sign of congestion.
        // `acked` stands for settled here, whether by acknowledgement or by loss. The counters are
        // reset afterwards, as nothing is left that could time out.
        Space& s = p.app;
        for (std::size_t i = 0; i < s.sent.size(); ++i) {
            auto& sp = s.sent.at(i);
            if (sp.acked) continue;
            sp.acked = true;
            if (sp.in_flight) p.cc.on_packets_discarded(sp.size);
            on_packet_lost(c, SpaceId::application, p, sp);
        }
        s.sent.clear();
        s.eliciting_in_flight = 0;
        s.loss_time.reset();
        s.probes = 0;
    }

    // Another open path can take the data of `p`.
    static bool other_path_carries_data(const C& c, const PathState& p) {
        for (const auto& x : c.paths_)
            if (x.get() != &p && x->usable() && x->pto_count < dead_path_ptos && c.cids_.active(x->id)) return true;
        return false;
    }

    static void discard_path(C& c, PathState& p) {
        // The final statistics are kept twice, in the event and in a bounded list, because the
        // path's entry may be erased at the end of this function.
        push_path_event(c, PathDiscarded{p.id, p.snapshot()});
        if (c.discarded_stats_.size() >= max_path_events) c.discarded_stats_.erase(c.discarded_stats_.begin());
        c.discarded_stats_.emplace_back(p.id, p.snapshot());
        p.discarded = true;
        for (const auto& cid : c.cids_.drop_local(p.id))
            c.endpoint_events_.push_back({EndpointEvent::Kind::retire_cid, cid});
        p.discard_at.reset();
        p.app.ack_pending = false;
        p.app.ack_deadline.reset();
        c.retired_path_ids_.push_back(p.id);
        // The path id is spent; the peer may open one more in its place.
        if (c.multipath_ && c.local_max_path_id_ < wire::max_path_id_value) {
            ++c.local_max_path_id_;
            c.max_path_id_pending_ = true;
            issue_cids(c);
        }
        // For a path other than 0 this destroys p, so neither this function nor its caller may use
        // the reference afterwards.
        if (p.id != 0) std::erase_if(c.paths_, [&](const auto& x) { return x.get() == &p; });
    }

    static support::Expected<void, TransportError> on_path_abandon(C& c, Instant now, const wire::PathAbandon& f) {
        PathState* p = find_path(c, f.path_id);
        if (!p) {
            if (f.path_id > c.local_max_path_id_)
                return unexpected(violation(ft::path_abandon, "PATH_ABANDON for a path id above the limit"));
            // A path id not yet used: it is spent all the same, and nothing will go on it.
            if (!path_retired(c, f.path_id)) {
                c.cids_.retire_all_peer(f.path_id);
                for (const auto& cid : c.cids_.drop_local(f.path_id))
                    c.endpoint_events_.push_back({EndpointEvent::Kind::retire_cid, cid});
                // may_open_path and issue_cids pass over ids in this list, so the path can neither
                // be opened nor get new CIDs.
                c.retired_path_ids_.push_back(f.path_id);
            }
            return {};
        }
        // A path already abandoned here is left as it is. Otherwise our own PATH_ABANDON goes back
        // as the answer, and the peer's code reaches the application in the event.
        abandon_path(c, now, *p, AbandonReason::peer, wire::error::application_abandon_path, f.error_code);
        return {};
    }

    static support::Expected<void, TransportError> on_path_status(C& c, const wire::PathStatus& f, std::uint64_t type) {
        if (f.path_id > c.local_max_path_id_)
            return unexpected(violation(type, "PATH_STATUS for a path id above the limit"));
        PathState* p = find_path(c, f.path_id);
        if (!p || p->life == PathState::Life::abandoned) return {};
        // Frames can overtake each other: after status 5, a late 4 must not undo it. The first
        // status is taken whatever its number.
        if (p->peer_status && f.sequence <= p->peer_status_seq) return {};  // older news
        const PathStatus st = f.available ? PathStatus::available : PathStatus::backup;
        p->peer_status = st;
        p->peer_status_seq = f.sequence;
        push_path_event(c, PathRemoteStatus{p->id, st});
        return {};
    }

    // The server follows the client to its new address, which must be validated before more than three
    // times what it sent may go there; congestion state starts over unless only the port changed. If
    // validation fails the path goes back to the old address.
    static void migrate_path(C& c, Instant now, PathState& path, const RecvMeta& meta, std::size_t size) {
        const bool same_ip = path.remote.ip == meta.remote.ip;
        // Keeps the last address that was proved. If the client moves from A to B and on to C
        // before B has answered, the fallback stays A.
        if (path.validated && !path.fallback_remote) {
            path.fallback_remote = path.remote;
            path.fallback_local_ip = path.local_ip;
        }
        path.remote = meta.remote;
        path.local_ip = meta.local_ip;
        // The three-times limit starts over for the new address, so a packet of 1200 bytes allows
        // 3600 bytes there. What the old address had earned does not count.
        path.validated = false;
        path.bytes_received = size;
        path.bytes_sent = 0;
        // A change of port alone usually means that a NAT rebinding left the network path as it
        // was, so RTT and window are kept.
        if (!same_ip) path.reset_estimates(now, c.cfg_.settings);
        start_validation(c, now, path, PathState::Probe::migration);
        if (path.id == 0) on_remote_changed(c, now);
    }

    // The search ends at the smaller of the size we are set to and the size the peer accepts.
    // Called again when the path gets a new start, it takes over parameters that were not known
    // before.
    static void start_pmtud(C& c, Instant now, PathState& path) {
        std::uint64_t upper = c.cfg_.settings.max_udp_payload_size;
        if (c.peer_params_) upper = std::min(upper, c.peer_params_->max_udp_payload_size);
        path.pmtud.set_upper_limit(static_cast<std::size_t>(upper));
        path.pmtud.start(now);
    }

    // The per-path idle rule: the configured time, but never less than min(3 PTO, 60 s).
    static std::optional<Instant> path_idle_deadline(const C& c, const PathState& p) {
        if (!c.multipath_ || !p.usable()) return std::nullopt;
        // A value set on the path goes before the general setting, and zero there switches the
        // rule off for this path.
        const auto t = p.idle_timeout ? p.idle_timeout : c.cfg_.settings.path_idle_timeout;
        if (!t || *t == Duration::zero()) return std::nullopt;
        // With a PTO of 400 ms and a timeout of 1 s the floor is 1.2 s and wins. On a very slow
        // path it stops at 60 s, so that a dead path does not stay for long.
        const Duration floor = std::min<Duration>(3 * pto_interval(c, p), std::chrono::seconds(60));
        return p.last_received + std::max(*t, floor);
    }

    static std::optional<Instant> path_keep_alive_deadline(const C& c, const PathState& p) {
        const auto& k = c.cfg_.settings.path_keep_alive;
        // As on the connection, a PING already waiting suspends the deadline. Traffic in either
        // direction pushes it back.
        if (!c.multipath_ || !k || !p.usable() || p.ping_pending || c.state_ != State::established)
            return std::nullopt;
        return std::max(p.last_sent, p.last_received) + *k;
    }

    // Deadlines of every path: validation, idle, keep-alive, retention.
    static std::optional<Instant> path_timers(const C& c) {
        std::optional<Instant> t;
        const auto consider = [&](std::optional<Instant> x) {
            if (x && (!t || *x < *t)) t = x;
        };
        for (const auto& p : c.paths_) {
            consider(p->validation_deadline);
            consider(p->discard_at);
            // on_path_timers leaves a single open path alone, so its idle deadline must not be
            // reported: the caller would be woken at a time when nothing gets done.
            if (open_paths(c) > 1) consider(path_idle_deadline(c, *p));
            consider(path_keep_alive_deadline(c, *p));
        }
        return t;
    }

    static void on_path_timers(C& c, Instant now) {
        // Indices, not iterators: a discarded path leaves the table.
        for (std::size_t i = 0; i < c.paths_.size();) {
            PathState& p = *c.paths_[i];
            if (p.discard_at && now >= *p.discard_at) {
                // Read before discard_path, after which p may be gone. An erased entry moves the
                // next one to the same index, hence no increment in that case.
                const bool erased = p.id != 0;
                discard_path(c, p);
                if (erased) continue;
            } else if (p.validation_deadline && now >= *p.validation_deadline) {
                validation_failed(c, now, p);
            } else if (auto idle = path_idle_deadline(c, p); idle && now >= *idle && open_paths(c) > 1) {
                abandon_path(c, now, p, AbandonReason::idle, wire::error::path_unstable_or_poor);
            } else if (auto k = path_keep_alive_deadline(c, p); k && now >= *k) {
                p.ping_pending = true;
            }
            // Abandoning the last path closes the connection, and then the other timers no longer
            // matter.
            if (c.state_ != State::established) return;
            ++i;
        }
    }

    static void on_handshake_complete(C& c, Instant now) {
        c.handshake_complete_ = true;
        // Makes on_datagram try the held packets again even though no new key was installed by
        // this one.
        c.keys_changed_ = true;  // a server may hold 1-RTT packets until now
        // Copied out before confirm_handshake, which on a server frees the session that holds it.
        c.peer_identity_ = c.tls_->peer_identity();
        set_state(c, State::established);
        c.events_.push_back(HandshakeCompleted{});
        // A server knows at this point that the client has finished and confirms at once. A client
        // waits for the HANDSHAKE_DONE frame that this flag sends.
        if (c.side_ == Side::server) {
            c.handshake_done_pending_ = true;
            confirm_handshake(c, now);
        }
        queue_observation(c, now);  // goes in the first 1-RTT flight
    }

    // The point from which the connection runs on 1-RTT alone: the handshake spaces go with their
    // keys, spare CIDs are issued, the PMTU search begins and TLS is released. On a client Initial
    // may have been discarded earlier, when its first Handshake packet was sent, so it is tested
    // first.
    static void confirm_handshake(C& c, Instant now) {
        c.handshake_confirmed_ = true;
        c.events_.push_back(HandshakeConfirmed{});
        if (!c.spaces_[0].discarded) discard_space(c, SpaceId::initial);
        discard_space(c, SpaceId::handshake);
        issue_cids(c);
        if (c.side_ == Side::server && !c.cfg_.new_token.empty()) c.new_token_pending_ = true;
        // The path now carries 1-RTT probes; search up to what both sides accept.
        auto& path = *c.paths_[0];
        path.last_received = path.last_sent = now;
        start_pmtud(c, now, path);
        release_tls(c);
    }

    // Keys come from the transport's own secrets from here on: the TLS session (several KiB per
    // connection) goes, keeping what the application may still ask for.
    static void release_tls(C& c) {
        if (!c.tls_) return;
        // The values are copied while the session still exists. The session is then reset before
        // the event object, since it was created with a reference to it.
        const auto alpn = c.tls_->alpn();
        c.agreed_alpn_.assign(alpn.begin(), alpn.end());
        c.agreed_server_name_ = std::string(c.tls_->server_name());
        c.tls_.reset();
        c.tls_events_.reset();
    }

    // In-flight bytes of a space's packets that will never be acknowledged or declared lost.
    static void forget_in_flight(C& c, Space& s) {
        // Initial and Handshake packets are sent on path 0 only, so its congestion controller has
        // them on its books. Without this they would fill the window for good.
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < s.sent.size(); ++i) {
            const auto& p = s.sent.at(i);
            if (!p.acked && p.in_flight) bytes += p.size;
        }
        if (bytes) c.paths_[0]->cc.on_packets_discarded(static_cast<std::size_t>(bytes));
    }

    // Meant for Initial and Handshake. Packets still in flight are forgotten, neither acknowledged
    // nor lost, as no ACK for them can be read any more. Dropping the keys makes has_seal false
    // and incoming packets of the space are ignored. The PTO backoff restarts, since it was earned
    // by a flight that no longer counts.
    static void discard_space(C& c, SpaceId sp) {
        Space& s = space(c, sp);
        s.discarded = true;
        forget_in_flight(c, s);
        s.sent.clear();
        s.eliciting_in_flight = 0;
        s.loss_time.reset();
        s.probes = 0;
        s.ack_pending = false;
        s.ack_deadline.reset();
        c.level_keys_[idx(sp)] = {};
        c.crypto_send_[idx(sp)].clear();
        c.crypto_recv_[idx(sp)].clear();
        c.paths_[0]->pto_count = 0;
    }

    // ---- connection IDs ----
    // CIDs for path 0 up to the peer's limit and, with multipath, a couple for every path id both
    // sides allow, so that either side can open a path without waiting for one.
    static void issue_cids(C& c) {
        // With an empty CID of our own there is nothing to number or replace. Before confirmation
        // the peer's parameters are not relied on.
        if (c.initial_scid_.empty() || !c.handshake_confirmed_) return;
        std::uint64_t limit = max_local_cids;
        if (c.peer_params_) limit = std::min<std::uint64_t>(limit, c.peer_params_->active_connection_id_limit);
        const auto top_up = [&](wire::PathId id, std::uint64_t n) {
            // Tops up to n: if the peer accepts 8, the limit is min(4, 8) = 4, and with the
            // handshake CID already there three more are made. Each is queued for announcement by
            // path and number, and its contents are looked up when the frame is written.
            while (c.cids_.local_count(id) < n) {
                const LocalCid& l = add_local_cid(c, id, c.cfg_.cids->new_cid());
                c.cids_.pending_new().push_back({id, l.seq});
            }
        };
        if (const PathState* p0 = find_path(c, 0); p0 && p0->life != PathState::Life::abandoned) top_up(0, limit);
        if (!c.multipath_) return;
        const wire::PathId top = std::min(c.local_max_path_id_, c.peer_max_path_id_);
        // `id != 0` ends the loop if the top is the largest value of the type and the counter
        // wraps around.
        for (wire::PathId id = 1; id <= top && id != 0; ++id) {
            if (path_retired(c, id)) continue;
            const PathState* p = find_path(c, id);
            if (p && p->life == PathState::Life::abandoned) continue;
            // A path in use gets the full number, an id that merely might be used gets two at
            // most: one to open the path with and one to spare.
            top_up(id, p ? limit : std::min<std::uint64_t>(limit, spare_cids_per_path));
        }
    }

    static bool path_retired(const C& c, wire::PathId id) {
        return std::find(c.retired_path_ids_.begin(), c.retired_path_ids_.end(), id) != c.retired_path_ids_.end();
    }

    static support::Expected<void, TransportError> on_new_connection_id(C& c, wire::PathId path, std::uint64_t seq,
                                                                        std::uint64_t retire_prior_to,
                                                                        const wire::ConnectionId& cid,
                                                                        const wire::ResetToken& token,
                                                                        std::uint64_t type) {
        if (active_dcid(c).empty() && c.initial_scid_.empty())
            return unexpected(violation(type, "peer uses empty connection IDs"));
        if (c.peer_initial_scid_.empty()) return unexpected(violation(type, "peer uses empty connection IDs"));
        // A path that is gone needs no CIDs, so late frames for it are ignored and not treated as
        // errors.
        if (path_retired(c, path)) return {};
        auto r = c.cids_.on_new(path, seq, retire_prior_to, cid, token, c.cfg_.settings.active_connection_id_limit,
                                type);
        if (!r) return r;
        // The endpoint is told the token as well, so that a stateless reset can be recognised
        // there.
        c.endpoint_events_.push_back({EndpointEvent::Kind::peer_reset_token, cid, token});
        return {};
    }

    static support::Expected<void, TransportError> on_retire_connection_id(C& c, wire::PathId path,
                                                                           std::uint64_t seq,
                                                                           const wire::ConnectionId& packet_dcid,
                                                                           std::uint64_t type) {
        if (path_retired(c, path)) return {};
        auto r = c.cids_.on_retire(path, seq, packet_dcid, type);
        if (!r) return unexpected(r.error());
        // Empty when the CID had already been retired by an earlier copy of the frame. Otherwise
        // the endpoint stops routing it and a replacement keeps the peer's supply level.
        if (*r) {
            c.endpoint_events_.push_back({EndpointEvent::Kind::retire_cid, **r});
            issue_cids(c);
        }
        return {};
    }

    static void on_version_negotiation(C& c, const wire::PacketHeader& hdr) {
        // The packet has no protection of its own, so it counts only while nothing else has come
        // from the server. The next test requires that it echoes both CIDs of our first packet.
        if (c.side_ != Side::client || c.received_any_ || c.state_ != State::handshaking) return;
        if (!(hdr.dcid == c.initial_scid_) || !(hdr.scid == c.original_dcid_)) return;
        // The list holds 4-byte big-endian numbers; a remainder of fewer than four bytes is
        // ignored.
        for (std::size_t i = 0; i + 4 <= hdr.versions.size(); i += 4) {
            const std::uint32_t v = (std::uint32_t{hdr.versions[i]} << 24) |
                                    (std::uint32_t{hdr.versions[i + 1]} << 16) |
                                    (std::uint32_t{hdr.versions[i + 2]} << 8) | hdr.versions[i + 3];
            if (v == wire::version_1) return;  // a VN naming our own version is bogus
        }
        c.close_reason_ =
            ConnectionError{ConnectionError::Kind::version_mismatch, 0, 0, "no common QUIC version"};
        c.events_.push_back(ConnectionLost{*c.close_reason_});
        // Goes straight to drained: a server that does not speak our version could not read a
        // close packet.
        become_drained(c);
    }

    static void on_retry(C& c, std::span<const std::uint8_t> packet, const wire::PacketHeader& hdr) {
        // One Retry is followed at most, and none after the server has answered with an Initial,
        // because the keys and the CID are settled by then.
        if (c.side_ != Side::client || c.received_initial_ || c.retry_scid_ || hdr.token.empty()) return;
        std::uint8_t tag[16];
        if (!crypto::retry_integrity_tag(c.original_dcid_, packet.first(packet.size() - wire::retry_tag_len),
                                         tag) ||
            CRYPTO_memcmp(tag, hdr.retry_tag.data(), 16) != 0)
            return;
        c.retry_scid_ = hdr.scid;
        c.initial_token_.assign(hdr.token.begin(), hdr.token.end());
        // From now on the server is addressed by the CID it chose, and the Initial keys below are
        // derived from it. original_dcid_ keeps the first value, which the server has to repeat in
        // its transport parameters.
        c.cids_.reset_peer(hdr.scid);
        if (!install_initial_keys(c, hdr.scid)) {
            c.key_error_ = true;
            return;
        }
        // Everything sent so far goes again, in fresh Initial packets; nothing was lost.
        Space& s = c.spaces_[0];
        forget_in_flight(c, s);
        // The records are dropped but next_pn goes on counting, so a packet number is not used a
        // second time. The new packets also carry the token.
        s.sent.clear();
        s.eliciting_in_flight = 0;
        s.loss_time.reset();
        c.crypto_send_[0].requeue_unacked();
    }

    static bool is_stateless_reset(const C& c, const wire::ResetToken& tail) {
        if (c.state_ == State::draining || c.state_ == State::drained) return false;
        return c.cids_.matches_reset_token(tail);
    }

    static void on_peer_close(C& c, Instant now, const wire::ConnectionClose& f) {
        ConnectionError e;
        e.kind = f.application ? ConnectionError::Kind::application_closed
                               : ConnectionError::Kind::connection_closed;
        e.code = f.error_code;
        e.frame_type = f.frame_type;
        e.reason.assign(f.reason.begin(), f.reason.end());
        enter_draining(c, now, std::move(e));
    }

    // ---- acknowledgements and loss ----
    static support::Expected<void, TransportError> on_ack(C& c, Instant now, SpaceId sp, PathState& path,
                                                          const wire::AckFrame& ack, std::uint64_t type) {
        // Settles the acknowledged packets, takes an RTT sample, tells congestion control and ECN,
        // and then looks for losses that the new information reveals.
        Space& s = space(c, sp, path);
        if (ack.largest >= s.next_pn) return unexpected(violation(type, "ACK of a packet never sent"));
        // What this path had in flight was already given up when it was abandoned, so there is
        // nothing to settle.
        if (sp == SpaceId::application && path.life == PathState::Life::abandoned) return {};
        const bool app = sp == SpaceId::application;
        wire::AckFrame::Iterator it(ack);
        wire::AckRange range;
        bool newly_acked = false, any_eliciting = false, mtu_changed = false;
        std::optional<Instant> largest_sent_time;
        std::optional<Instant> newest_in_flight;
        std::uint64_t acked_bytes = 0, acked_ect0 = 0, acked_ect1 = 0;
        // A range may span numbers that are not in `sent`, since packets without ack-eliciting
        // frames are not stored. The lower bound finds the first stored number in the range and
        // the inner loop walks on from there.
        while (it.next(range)) {
            std::size_t i = s.sent.lower_bound(range.smallest);
            for (; i < s.sent.size() && s.sent.at(i).pn <= range.largest; ++i) {
                auto& p = s.sent.at(i);
                // Settled before, by an earlier ACK or as lost; counting it again would take its
                // bytes out of flight twice.
                if (p.acked) continue;
                p.acked = true;
                newly_acked = true;
                any_eliciting |= p.ack_eliciting;
                // An RTT sample needs the largest number in the ACK to be newly acknowledged. If
                // it was settled earlier, the ACK is a repeat whose arrival time says nothing
                // about the path.
                if (p.pn == ack.largest) largest_sent_time = p.time_sent;
                if (p.in_flight) {
                    acked_bytes += p.size;
                    if (!newest_in_flight || p.time_sent > *newest_in_flight) newest_in_flight = p.time_sent;
                }
                if (p.ecn == static_cast<std::uint8_t>(recovery::Ecn::ect0)) ++acked_ect0;
                if (p.ecn == static_cast<std::uint8_t>(recovery::Ecn::ect1)) ++acked_ect1;
                // Probes confirm a larger size, ordinary packets confirm that the current size
                // still gets through.
                if (app && p.pmtu_probe)
                    mtu_changed |= path.pmtud.on_probe_acked(now, p.size);
                else if (app && p.ack_eliciting)
                    path.pmtud.on_packet_acked(p.size, p.time_sent);
                on_packet_acked(c, sp, path, p, now);
            }
        }
        if (sp == SpaceId::handshake) c.handshake_acked_ = true;
        // ACK-only packets are not tracked, yet acknowledging one still shows which earlier packets
        // the peer missed: the largest acknowledged advances and loss detection runs.
        const bool advanced = static_cast<std::int64_t>(ack.largest) > s.largest_acked;
        if (advanced) s.largest_acked = static_cast<std::int64_t>(ack.largest);
        if (!newly_acked && !advanced) return {};
        if (largest_sent_time && any_eliciting) {
            Duration delay{};
            if (app && c.peer_params_) {
                // The field is scaled by the peer's exponent: 100 with exponent 3 means 800
                // microseconds. After confirmation it is capped at the delay the peer promised, so
                // that an exaggerated value cannot make the RTT look too small. Handshake spaces
                // count no delay.
                delay = std::chrono::microseconds(ack.ack_delay << c.peer_params_->ack_delay_exponent);
                if (c.handshake_confirmed_) delay = std::min(delay, peer_max_ack_delay(c));
            }
            path.rtt.on_sample(now - *largest_sent_time, delay, now);
            path.stats.rtt = path.rtt.smoothed();
        }
        if (newest_in_flight)
            path.cc.on_packets_acked(now, static_cast<std::size_t>(acked_bytes), *newest_in_flight, path.rtt);
        const auto ecn = path.ecn.on_ack(static_cast<std::size_t>(idx(sp)), ack.ecn, acked_ect0, acked_ect1,
                                         advanced);
        // The event is dated by when the packet was sent, not by now, so that congestion control
        // can tell whether it has already reacted to that round.
        if (ecn.congestion)
            path.cc.on_congestion_event(now, largest_sent_time.value_or(newest_in_flight.value_or(now)), false,
                                        recovery::CongestionCause::ecn_ce);
        // Must follow the RTT sample and the advance of largest_acked, both of which decide what
        // counts as lost.
        detect_lost(c, now, sp, path);
        // A client keeps its probe backoff until it knows the server has validated its address.
        if (newly_acked && !client_must_probe(c)) path.pto_count = 0;
        s.sent.pop_settled();
        // Left until the loop and loss detection are done, since it changes the datagram size that
        // congestion control and pacing work with.
        if (mtu_changed) apply_mtu(c, now, path);
        update_pacer(now, path);
        return {};
    }

    static void update_pacer(Instant now, PathState& path) {
        // Without a sample there is no rate to derive, and the pacer keeps its initial setting.
        if (path.rtt.has_sample())
            path.pacer.set_rate(now, path.cc.window(), path.rtt.smoothed(), path.cc.max_datagram_size());
    }

    // The PMTU search or a black hole changed the path's datagram size.
    static void apply_mtu(C& c, Instant now, PathState& path) {
        const std::size_t mtu = path.pmtud.current_mtu();
        // The size is held in three places, the path, its congestion controller and its pacer, and
        // has to change in all of them together.
        if (mtu == path.mtu) return;
        path.mtu = mtu;
        path.stats.current_mtu = mtu;
        path.stats.black_holes = path.pmtud.black_holes();
        path.cc.set_max_datagram_size(mtu);
        update_pacer(now, path);
        if (c.tracer_) c.tracer_->on_mtu_changed(path.id, mtu);
    }

    static void on_packet_acked(C& c, SpaceId sp, PathState& path, const recovery::SentPacket& p, Instant now) {
        Space& s = space(c, sp, path);
        if (p.ack_eliciting && s.eliciting_in_flight) --s.eliciting_in_flight;
        // Notes that the peer has used the new keys, which initiate_key_update waits for. The
        // phase bit repeats with every second update, so the packet number bound is needed to
        // leave out packets from two phases ago.
        if (sp == SpaceId::application && p.pn >= path.phase_first_sent &&
            p.key_phase == c.one_rtt_.phase && !c.one_rtt_.phase_acked) {
            c.one_rtt_.phase_acked = true;
            c.one_rtt_.phase_acked_at = now;
        }
        for (std::size_t i = 0; i < p.frame_count; ++i) {
            const auto& f = p.frames[i];
            if (f.kind == recovery::SentFrame::Kind::crypto) c.crypto_send_[idx(sp)].on_acked(f.a, f.b);
        }
        // Stream frames are not kept in the packet record but in the space's log under the packet
        // number. This hands them to the stream layer, which can release the acknowledged data.
        if (sp == SpaceId::application)
            s.log.settle(p.pn, [&](const stream::FrameRecord& r) { c.streams_.on_acked(r); });
    }

    static void detect_lost(C& c, Instant now, SpaceId sp, PathState& path) {
        Space& s = space(c, sp, path);
        s.loss_time.reset();
        // Loss is judged against a later packet that did arrive. Until one has been acknowledged,
        // only the PTO can act.
        if (s.largest_acked < 0) return;
        const auto& rtt = path.rtt;
        const auto& st = c.cfg_.settings;
        // With a latest RTT of 80 ms, a smoothed one of 100 ms and a threshold of 9/8, a packet is
        // lost 112.5 ms after it was sent, if a later one was acknowledged. The timer granularity
        // is the lower bound.
        Duration loss_delay =
            std::max(rtt.latest(), rtt.smoothed()) * st.time_threshold_num / st.time_threshold_den;
        loss_delay = std::max(loss_delay, recovery::timer_granularity);
        const Instant lost_before = now - loss_delay;
        const bool app = sp == SpaceId::application;
        recovery::PersistentCongestion persistent(rtt, peer_max_ack_delay(c));
        std::uint64_t lost_in_flight = 0, marked_lost = 0;
        std::optional<Instant> newest_lost;
        bool black_hole = false;
        for (std::size_t i = 0; i < s.sent.size(); ++i) {
            auto& p = s.sent.at(i);
            // Packets above the largest acknowledged may still be on their way. The list is in
            // packet number order, so the search can stop.
            if (static_cast<std::int64_t>(p.pn) > s.largest_acked) break;
            // An acknowledged packet between two lost ones breaks a run of losses, which
            // persistent congestion depends on.
            if (p.acked) {
                persistent.on_acked_between();
                continue;
            }
            // Either rule is enough, age or distance: with a threshold of 3 and 10 as the largest
            // acknowledged, packets up to 7 are lost whatever their age.
            if (p.time_sent <= lost_before ||
                static_cast<std::uint64_t>(s.largest_acked) >= p.pn + st.packet_threshold) {
                p.acked = true;  // settled as lost
                if (p.in_flight) lost_in_flight += p.size;
                if (p.ack_eliciting && p.ecn != static_cast<std::uint8_t>(recovery::Ecn::not_ect)) ++marked_lost;
                if (app && p.pmtu_probe) {
                    // Too big for the path, most likely: no sign of congestion.
                    path.pmtud.on_probe_lost(now, p.size);
                } else {
                    if (app && p.ack_eliciting) black_hole |= path.pmtud.on_packet_lost(now, p.size, p.time_sent);
                    persistent.on_lost(p.time_sent, p.ack_eliciting);
                    if (!newest_lost || p.time_sent > *newest_lost) newest_lost = p.time_sent;
                    ++path.stats.lost_packets;
                    path.stats.lost_bytes += p.size;
                }
                on_packet_lost(c, sp, path, p);
            } else {
                const Instant t = p.time_sent + loss_delay;
                // Not lost yet, but it will be if no ACK comes by then. The earliest such moment
                // arms the loss timer.
                s.loss_time = s.loss_time ? std::min(*s.loss_time, t) : t;
            }
        }
        // Lost probes are included, as their bytes have left the network. They do not set
        // newest_lost, though, so a lost probe alone does not shrink the window.
        if (lost_in_flight) path.cc.on_packets_lost(static_cast<std::size_t>(lost_in_flight));
        if (marked_lost) path.ecn.on_marked_lost(marked_lost);
        if (newest_lost)
            path.cc.on_congestion_event(now, *newest_lost, persistent.detected(), recovery::CongestionCause::loss);
        s.sent.pop_settled();
        if (black_hole) {
            path.stats.black_holes = path.pmtud.black_holes();
            apply_mtu(c, now, path);
        }
    }

    // Puts what the packet carried back to where it came from; the packet itself is not repeated.
    // The frames are then written afresh with current values, so a limit or an address that
    // changed meanwhile goes out in its new form.
    static void on_packet_lost(C& c, SpaceId sp, PathState& path, const recovery::SentPacket& p) {
        Space& s = space(c, sp, path);
        if (p.ack_eliciting && s.eliciting_in_flight) --s.eliciting_in_flight;
        if (c.tracer_) c.tracer_->on_packet_lost(sp, path.id, p.pn);
        for (std::size_t i = 0; i < p.frame_count; ++i) {
            const auto& f = p.frames[i];
            switch (f.kind) {
                case recovery::SentFrame::Kind::crypto:
                    c.crypto_send_[idx(sp)].on_lost(f.a, f.b);
                    break;
                case recovery::SentFrame::Kind::handshake_done:
                    c.handshake_done_pending_ = true;
                    break;
                // A CID that was retired while the packet was under way is not announced again.
                case recovery::SentFrame::Kind::new_connection_id:
                    if (c.cids_.find_local(static_cast<wire::PathId>(f.a), f.b))
                        c.cids_.pending_new().push_back({static_cast<wire::PathId>(f.a), f.b});
                    break;
                case recovery::SentFrame::Kind::retire_connection_id:
                    if (!path_retired(c, static_cast<wire::PathId>(f.a)))
                        c.cids_.pending_retire().push_back({static_cast<wire::PathId>(f.a), f.b});
                    break;
                case recovery::SentFrame::Kind::new_token:
                    c.new_token_pending_ = true;
                    break;
                // The challenge is repeated only if it is still unanswered; it may have been
                // cleared by a response or by giving up.
                case recovery::SentFrame::Kind::path_challenge:
                    if (PathState* x = find_path(c, static_cast<wire::PathId>(f.a)))
                        x->challenge_pending = x->challenge.has_value();
                    break;
                case recovery::SentFrame::Kind::path_abandon:
                    if (PathState* x = find_path(c, static_cast<wire::PathId>(f.a))) x->abandon_pending = true;
                    break;
                // Only the latest status is repeated. If the application changed it after this
                // packet, a frame with a higher number is already on its way or waiting.
                case recovery::SentFrame::Kind::path_status:
                    if (PathState* x = find_path(c, static_cast<wire::PathId>(f.a));
                        x && x->usable() && x->status_seq == f.b)
                        x->status_pending = true;
                    break;
                case recovery::SentFrame::Kind::max_path_id:
                    c.max_path_id_pending_ = true;
                    break;
                // A PING had its effect in making the peer answer or in being found lost, so there
                // is nothing to repeat.
                case recovery::SentFrame::Kind::ping:
                    break;
                case recovery::SentFrame::Kind::add_address:
                case recovery::SentFrame::Kind::remove_address:
                case recovery::SentFrame::Kind::reach_out:
                    c.nat_.on_lost(f);
                    break;
                case recovery::SentFrame::Kind::observed_address:
                    // Only the newest report is worth repeating; a newer one replaces a lost older one.
                    if (c.observation_.next_seq == f.a + 1 && c.observation_.sent_address)
                        c.observation_.resend = true;
                    break;
            }
        }
        if (sp == SpaceId::application)
            s.log.settle(p.pn, [&](const stream::FrameRecord& r) { c.streams_.on_lost(r); });
    }

    // The client must keep probing until it knows the server validated its address, even with
    // nothing in flight, or an amplification-limited server would deadlock the handshake.
    static bool client_must_probe(const C& c) {
        return c.side_ == Side::client && !c.handshake_confirmed_ && !c.handshake_acked_;
    }

    // Blocked means that at most one full datagram of room is left: after 1200 bytes received and
    // 2400 sent, 3600 <= 2400 + 1200 holds. No PTO is armed in that state, and further packets
    // from the client raise the budget.
    static bool server_amplification_blocked(const C& c, const PathState& p) {
        return c.side_ == Side::server && !p.validated &&
               3 * p.bytes_received <= p.bytes_sent + wire::min_initial_datagram;
    }

    struct TimerChoice {
        std::optional<Instant> at;
        SpaceId space = SpaceId::initial;
        bool is_loss = false;
        std::size_t path = 0;  // index into the path table
    };

    // Loss times first, then PTOs; Initial and Handshake run on path 0's estimates, each path's
    // 1-RTT space on its own.
    static TimerChoice loss_detection_timer(const C& c) {
        // The timer is worked out anew from the spaces whenever it is asked for. There is no
        // stored deadline to keep up to date, and on_loss_timeout can call this again to learn
        // what is due.
        TimerChoice best;
        for (SpaceId sp : {SpaceId::initial, SpaceId::handshake}) {
            const Space& s = space(c, sp);
            if (s.loss_time && (!best.at || *s.loss_time < *best.at)) best = {s.loss_time, sp, true, 0};
        }
        for (std::size_t i = 0; i < c.paths_.size(); ++i) {
            const Space& s = c.paths_[i]->app;
            if (s.loss_time && (!best.at || *s.loss_time < *best.at))
                best = {s.loss_time, SpaceId::application, true, i};
        }
        // A pending loss time goes before any PTO: settling known losses may already bring out
        // what a probe would be sent for.
        if (best.at) return best;
        bool any_in_flight = false;
        for (std::size_t i = 0; i < c.paths_.size(); ++i) {
            const auto& path = *c.paths_[i];
            if (server_amplification_blocked(c, path)) continue;
            // Example for 1-RTT: a base of 100 ms after two timeouts gives 400 ms, and a peer
            // delay of 25 ms is scaled the same way to 100 ms, so the PTO fires 500 ms after the
            // last ack-eliciting packet.
            const int backoff = static_cast<int>(std::min<std::uint32_t>(path.pto_count, max_pto_backoff));
            const Duration base = path.rtt.pto_base() * (1 << backoff);
            for (SpaceId sp : {SpaceId::initial, SpaceId::handshake, SpaceId::application}) {
                if (i != 0 && sp != SpaceId::application) continue;
                const Space& s = space(c, sp, path);
                if (s.eliciting_in_flight == 0 || (sp != SpaceId::application && s.discarded)) continue;
                any_in_flight = true;
                Duration d = base;
                if (sp == SpaceId::application) {
                    // Until the handshake is confirmed the peer may be unable to read or
                    // acknowledge 1-RTT packets, so their silence means nothing.
                    if (!c.handshake_confirmed_) continue;
                    d += peer_max_ack_delay(c) * (1 << backoff);
                }
                const Instant t = s.last_eliciting_sent + d;
                if (!best.at || t < *best.at) best = {t, sp, false, i};
            }
            if (i == 0 && !any_in_flight && client_must_probe(c) && c.state_ == State::handshaking)
                best = {c.last_activity_ + base, c.level_keys_[1].seal ? SpaceId::handshake : SpaceId::initial,
                        false, 0};
        }
        return best;
    }

    static void on_loss_timeout(C& c, Instant now) {
        auto t = loss_detection_timer(c);
        // The caller may wake early or for some other deadline. Nothing happens then, and the
        // backoff is not raised.
        if (!t.at || *t.at > now) return;
        auto& path = *c.paths_[t.path];
        if (t.is_loss) {
            detect_lost(c, now, t.space, path);
            return;
        }
        ++path.pto_count;
        // A challenge goes again with every PTO until the path validates or validation gives up.
        if (path.challenge) path.challenge_pending = true;
        // A dead path's data moves now, not when the idle rule abandons the path. Its PTO probes
        // stop with it; keep-alive PINGs tell when it lives again.
        if (t.space == SpaceId::application && c.multipath_ && path.pto_count == dead_path_ptos &&
            other_path_carries_data(c, path)) {
            // Done once, at the moment the count reaches the limit. Later timeouts of the path
            // find nothing in flight until something is sent on it again.
            give_up_in_flight(c, path);
            return;
        }
        // Repeated timeouts can mean that packets of the current size no longer get through, so
        // the PMTU search may fall back to a smaller one before the probes are built.
        if (t.space == SpaceId::application && c.handshake_confirmed_ && path.pmtud.on_pto(now)) {
            path.stats.black_holes = path.pmtud.black_holes();
            apply_mtu(c, now, path);
        }
        Space& s = space(c, t.space, path);
        if (s.eliciting_in_flight == 0 && client_must_probe(c)) {
            // Anti-deadlock probe: one packet that the server can count towards our address.
            s.probes = 1;
            if (t.space == SpaceId::initial) c.crypto_send_[0].requeue_unacked();
            return;
        }
        // Probe the space that timed out; during the handshake, also the other handshake space that has
        // data in flight, so that both flights are repeated in one coalesced datagram.
        for (SpaceId sp : {SpaceId::initial, SpaceId::handshake, SpaceId::application}) {
            if (t.path != 0 && sp != SpaceId::application) continue;
            Space& x = space(c, sp, path);
            const bool timed_out = sp == t.space;
            if (!timed_out && (sp == SpaceId::application || x.discarded || x.eliciting_in_flight == 0))
                continue;
            // Two packets for the space that timed out, so that losing one is not fatal, and one
            // for the companion. The CRYPTO data is queued again without being declared lost, so
            // the probe carries something useful.
            x.probes = timed_out ? probes_per_pto : 1;
            c.crypto_send_[idx(sp)].requeue_unacked();
        }
    }

    // ---- key update ----
    static bool rotate_keys(C& c, Instant now) {
        auto& k = c.one_rtt_;
        crypto::Secret next_open, next_seal, after_next;
        if (!crypto::next_key_phase_secret(k.suite.hash, k.open_secret, next_open) ||
            !crypto::next_key_phase_secret(k.suite.hash, k.seal_secret, next_seal) ||
            !crypto::next_key_phase_secret(k.suite.hash, next_open, after_next))
            return false;
        auto seal = crypto::make_packet_key_from_secret(k.suite, next_seal.span(), crypto::Direction::seal);
        auto open_next =
            crypto::make_packet_key_from_secret(k.suite, after_next.span(), crypto::Direction::open);
        if (!seal || !open_next) return false;
        // Each receive key moves up one place: current becomes previous, prepared becomes current,
        // and the one just derived waits for the update after this. Holding the next key ready
        // lets process_packet try it without deriving anything.
        k.open_prev = std::move(k.open);
        k.open = std::move(k.open_next);
        k.open_next = std::move(open_next);
        k.seal = std::move(seal);
        k.open_secret = next_open;
        k.seal_secret = next_seal;
        k.phase = !k.phase;
        for (auto& p : c.paths_) {
            // Packet numbers are per path, so each path marks where the new phase starts. The
            // receive bound is UINT64_MAX until a packet in the new phase arrives there.
            p->phase_first_sent = p->app.next_pn;
            p->phase_first_received = UINT64_MAX;
        }
        k.phase_acked = false;
        // The old receive key stays for late packets and is dropped by on_timeout. It has to be
        // gone before another update, when the phase bit comes round again.
        k.discard_prev_at = now + 3 * pto_interval(c);
        ++c.key_updates_;
        return true;
    }

    static void peer_key_update(C& c, Instant now, PathState& path, std::uint64_t pn) {
        // The peer moved to the next phase: follow it, sending with the new keys too.
        if (!rotate_keys(c, now)) {
            c.key_error_ = true;
            return;
        }
        // rotate_keys has just reset the bound on all paths; on this one the first packet of the
        // new phase is known.
        path.phase_first_received = pn;
    }

    // ---- closing ----
    static void close_with_error(C& c, Instant now, const TransportError& e) {
        begin_close(c, now, CloseInfo{false, e.code, e.frame_type, e.reason},
                    ConnectionError{ConnectionError::Kind::transport_error, e.code, e.frame_type, e.reason});
    }

    // The first close wins. Later errors neither replace the reason nor raise a second
    // ConnectionLost. The state lasts three PTOs, during which packets from the peer are answered
    // with the close frame at growing intervals.
    static void begin_close(C& c, Instant now, CloseInfo info, ConnectionError err) {
        if (c.state_ == State::closing || c.state_ == State::draining || c.state_ == State::drained) return;
        c.close_ = std::move(info);
        c.close_pending_ = true;
        c.close_deadline_ = now + 3 * pto_interval(c);
        c.close_reason_ = err;
        c.events_.push_back(ConnectionLost{std::move(err)});
        set_state(c, State::closing);
    }

    // Reached by the peer's close or a stateless reset, also from the closing state. In that case
    // the reason and event of our own close stand and only the deadline starts over. A draining
    // connection sends nothing.
    static void enter_draining(C& c, Instant now, ConnectionError err) {
        if (c.state_ == State::draining || c.state_ == State::drained) return;
        if (!c.close_reason_) {
            c.close_reason_ = err;
            c.events_.push_back(ConnectionLost{std::move(err)});
        }
        c.close_pending_ = false;
        c.close_deadline_ = now + 3 * pto_interval(c);
        set_state(c, State::draining);
    }

    // Raises no ConnectionLost itself: callers have set the reason and queued that event before.
    // The drained event tells the endpoint that it can forget the connection.
    static void become_drained(C& c) {
        if (c.state_ == State::drained) return;
        set_state(c, State::drained);
        c.close_pending_ = false;
        c.undecryptable_.clear();
        c.endpoint_events_.push_back({EndpointEvent::Kind::drained, {}});
    }

    // ---- sending ----
    // What a packet may carry: everything, only an ACK (congestion window full or pacing), or a PMTU
    // probe (PING and padding to an exact size).
    enum class Fill : std::uint8_t { all, ack_only, mtu_probe };

    // Where the packet being built goes, and whether connection-wide frames (streams, datagrams,
    // control) may go in it, or only the path's own (its ACK, PATH_CHALLENGE/RESPONSE, probes, PING).
    struct Tx {
        PathState& path;
        bool shared = true;
    };

    // Path-bound frames that must leave on that very path.
    static bool has_own_eliciting(const PathState& p) {
        // The challenge and response belong to this address and the probes to this packet number
        // space, so another path cannot do the work for it.
        return p.app.probes > 0 || p.challenge_pending || p.response.has_value() || p.ping_pending;
    }

    // A path whose packets cannot leave on it any more (abandoned, or its CIDs gone) has its ACKs sent
    // on another path.
    static bool orphan_ack_due(const C& c, Instant now) {
        if (!c.multipath_) return false;
        for (const auto& p : c.paths_)
            if (!c.cids_.active(p->id) && p->app.ack_pending && p->app.ack_deadline && *p->app.ack_deadline <= now)
                return true;
        return false;
    }

    // Must name everything that the shared part of write_eliciting can send. A flag missing here
    // would wait until some other frame happened to cause a packet.
    static bool has_shared_eliciting(const C& c) {
        if (!c.handshake_complete_) return false;
        if (c.handshake_done_pending_ || c.ping_pending_ || c.new_token_pending_ || !c.cids_.pending_new().empty() ||
            c.observation_.send_new || c.observation_.resend || !c.cids_.pending_retire().empty() ||
            c.crypto_send_[2].has_pending() || c.max_path_id_pending_ || c.paths_blocked_pending_ ||
            c.path_cids_blocked_pending_ || c.nat_.has_frames() || c.streams_.has_urgent_control() ||
            c.streams_.has_data() || !c.datagrams_out_.empty())
            return true;
        for (const auto& p : c.paths_)
            if (p->abandon_pending || p->status_pending) return true;
        return false;
    }

    // Whether a space holds ack-eliciting frames to send: what congestion control and pacing hold back.
    static bool has_eliciting(const C& c, SpaceId sp, const Tx& tx) {
        if (sp != SpaceId::application) {
            const Space& s = space(c, sp);
            return s.probes > 0 || c.crypto_send_[idx(sp)].has_pending();
        }
        if (!c.handshake_complete_) return tx.path.app.probes > 0;
        return has_own_eliciting(tx.path) || (tx.shared && has_shared_eliciting(c));
    }

    // A due ACK is enough whatever `fill` says, so acknowledgements leave even when the window is
    // full or the pacer holds data back. An ACK whose deadline has not come does not cause a
    // packet, but it is added to one that goes anyway.
    static bool wants_to_send(const C& c, SpaceId sp, Instant now, Fill fill, const Tx& tx) {
        if (!has_seal(c, sp)) return false;
        if (c.close_) return c.close_pending_;
        const Space& s = space(c, sp, tx.path);
        if (s.ack_pending && s.ack_deadline && *s.ack_deadline <= now) return true;
        if (sp == SpaceId::application && tx.shared && orphan_ack_due(c, now)) return true;
        return fill == Fill::all && has_eliciting(c, sp, tx);
    }

    // Tells transmit to ignore window and pacer. Probes must get out when the window is full of
    // lost packets, as their answers are what frees it.
    static bool probing(const C& c, const PathState& path) {
        if (path.app.probes > 0 && has_seal(c, SpaceId::application)) return true;
        if (path.id != 0) return false;
        for (SpaceId sp : {SpaceId::initial, SpaceId::handshake})
            if (space(c, sp).probes > 0 && has_seal(c, sp)) return true;
        return false;
    }

    // The largest DATAGRAM payload that fits an otherwise empty 1-RTT packet on every open path and
    // the peer's limit.
    static std::size_t max_datagram_payload(const C& c) {
        if (!c.peer_params_ || !c.peer_params_->max_datagram_frame_size) return 0;
        const std::size_t overhead = short_header_overhead + c.initial_scid_.size();
        std::size_t mtu = c.paths_[0]->mtu;
        for (const auto& p : c.paths_)
            if (p->usable()) mtu = std::min(mtu, p->mtu);
        if (mtu <= overhead) return 0;
        return std::min(datagram_payload_within(mtu - overhead),
                        datagram_payload_within(*c.peer_params_->max_datagram_frame_size));
    }

    // Records the stream frames of the packet being built and counts and traces every frame written.
    struct PacketSink final : stream::FrameSink {
        PacketSink(C& conn, Space& sp, SpaceId id, wire::PathId path) : c(conn), s(sp), space_id(id), path_id(path) {}
        // The record is provisional: build_packet commits the log to the packet number once the
        // packet is sealed, or aborts it if no packet results.
        void record(const stream::FrameRecord& r) override { s.log.add(r); }
        void written(const wire::Frame& f) override {
            count_sent(c.stats_.frame_tx, wire::frame_type_of(f));
            if (c.tracer_) c.tracer_->on_frame_sent(space_id, path_id, f);
        }
        C& c;
        Space& s;
        SpaceId space_id;
        wire::PathId path_id;
    };

    // Counts the frames that the stream layer and write_datagrams put into a packet; the others
    // are counted where they are written. Stream frames use a range of types, because their low
    // bits are flags.
    static void count_sent(FrameStats& fs, std::uint64_t type) {
        if (type >= ft::stream && type <= ft::stream_last) {
            ++fs.stream;
            return;
        }
        switch (type) {
            case ft::reset_stream: ++fs.reset_stream; break;
            case ft::stop_sending: ++fs.stop_sending; break;
            case ft::max_data: ++fs.max_data; break;
            case ft::max_stream_data: ++fs.max_stream_data; break;
            case ft::max_streams_bidi:
            case ft::max_streams_uni: ++fs.max_streams; break;
            case ft::data_blocked: ++fs.data_blocked; break;
            case ft::stream_data_blocked: ++fs.stream_data_blocked; break;
            case ft::streams_blocked_bidi:
            case ft::streams_blocked_uni: ++fs.streams_blocked; break;
            case ft::datagram:
            case ft::datagram_len: ++fs.datagram; break;
            default: ++fs.other; break;
        }
    }

    struct Built {
        std::size_t size = 0;
        bool eliciting = false;
    };

    // Builds one packet in `out`: header, frames, padding, encryption. A size of 0 means that
    // nothing was sent. The packet number is used up only at the end, after sealing has worked, so
    // an attempt that came to nothing leaves no gap.
    static Built build_packet(C& c, SpaceId sp, const Tx& tx, Instant now, std::span<std::uint8_t> out,
                              std::size_t min_size, Fill fill, std::uint8_t ecn) {
        auto& path = tx.path;
        Space& s = space(c, sp, path);
        if (out.size() < min_packet_room) return {};
        const std::uint64_t pn = s.next_pn;
        // The number is shortened to as many bytes as the peer needs to rebuild it, counted from
        // the largest it has acknowledged.
        const std::size_t pn_len = wire::packet_number_length(pn, s.largest_acked);
        wire::Writer w(out);
        wire::LongHeaderLayout layout;
        std::size_t pn_offset = 0;
        const bool long_header = sp != SpaceId::application;
        if (long_header) {
            const auto type =
                sp == SpaceId::initial ? wire::PacketType::initial : wire::PacketType::handshake;
            std::span<const std::uint8_t> token;
            if (sp == SpaceId::initial && c.side_ == Side::client) token = c.initial_token_;
            layout = wire::write_long_header(w, type, wire::version_1, active_dcid(c), c.initial_scid_, token,
                                             pn, pn_len);
            pn_offset = layout.pn_offset;
        } else {
            pn_offset = wire::write_short_header(w, active_dcid(c, path), c.one_rtt_.phase, pn, pn_len);
        }
        if (!w.ok()) return {};
        const std::size_t header_len = w.written();
        if (out.size() < header_len + crypto::aead_tag_len + 8) return {};
        // The space for the tag is held back from the start, so frames cannot grow into it.
        auto payload_area = out.subspan(header_len, out.size() - header_len - crypto::aead_tag_len);
        wire::Writer pw(payload_area);
        recovery::SentPacket rec;
        rec.pn = pn;
        rec.time_sent = now;
        rec.key_phase = c.one_rtt_.phase;
        rec.ecn = ecn;
        rec.pmtu_probe = fill == Fill::mtu_probe;
        bool eliciting = false;
        auto& fs = c.stats_.frame_tx;
        const bool app = sp == SpaceId::application;

        if (c.close_) {
            wire::ConnectionClose cc;
            cc.application = c.close_->application;
            cc.error_code = c.close_->code;
            cc.frame_type = c.close_->frame_type;
            // The reason is cut to 512 bytes, so that the frame fits the packet together with its
            // header.
            cc.reason = {reinterpret_cast<const std::uint8_t*>(c.close_->reason.data()),
                         std::min<std::size_t>(c.close_->reason.size(), 512)};
            if (cc.application && long_header) {
                // An application's code and reason must not leak before the handshake is done.
                cc = wire::ConnectionClose{false, wire::error::application_error, 0, {}};
            }
            wire::encode_frame(pw, cc);
            ++fs.connection_close;
        } else if (fill == Fill::mtu_probe) {
            wire::encode_frame(pw, wire::Ping{});
            rec.add({recovery::SentFrame::Kind::ping});
            eliciting = true;
            ++fs.ping;
        } else {
            // The ACK goes first, before data can use up the room. It is written whether or not
            // its deadline has come, which saves a packet of its own later.
            if (s.ack_pending && !s.received.empty()) write_ack(c, sp, path, now, pw);
            if (app && tx.shared && c.multipath_)
                for (auto& other : c.paths_)
                    if (other.get() != &path && !c.cids_.active(other->id) && other->app.ack_pending &&
                        !other->app.received.empty())
                        write_ack(c, sp, *other, now, pw);
            if (fill == Fill::all) eliciting = write_eliciting(c, sp, tx, now, s, pw, rec);
        }

        std::size_t payload_len = pw.written();
        // With a minimum size the packet goes on even without frames, because it has to carry the
        // padding of its datagram.
        if (payload_len == 0 && min_size == 0) {
            if (app) s.log.abort();
            return {};
        }
        // The header-protection sample needs 4 bytes after the packet number starts.
        std::size_t want = pn_len >= 4 ? 0 : 4 - pn_len;
        if (min_size > header_len + crypto::aead_tag_len)
            want = std::max(want, min_size - header_len - crypto::aead_tag_len);
        // With a 1-byte packet number the sample asks for 3 bytes of payload. With min_size 1200,
        // a header of 40 and a tag of 16 bytes it is 1144. Padding cannot exceed the payload area.
        want = std::min(want, payload_area.size());
        if (payload_len < want) {
            // Zero bytes are PADDING frames, so filling up keeps the payload valid.
            pw.zeros(want - payload_len);
            if (want - payload_len > 0) ++fs.padding;
            payload_len = want;
        }
        if (payload_len == 0) {
            if (app) s.log.abort();
            return {};
        }
        // The length is known only now. It covers the packet number, payload and tag, and it must
        // be written before sealing, because the header is authenticated along with the payload.
        if (long_header)
            wire::patch_varint2(out.data() + layout.length_offset,
                                pn_len + payload_len + crypto::aead_tag_len);

        crypto::PacketKey* key =
            long_header ? c.level_keys_[idx(sp)].seal.packet.get() : c.one_rtt_.seal.get();
        crypto::HeaderKey* hp =
            long_header ? c.level_keys_[idx(sp)].seal.header.get() : c.one_rtt_.seal_hp.get();
        const std::size_t total = header_len + payload_len + crypto::aead_tag_len;
        // Order matters: the payload is sealed with the plain header as associated data, and
        // header protection comes after, since its mask is taken from the encrypted bytes.
        if (!key->seal(app && c.multipath_ ? path.id : 0, pn, out.first(header_len), out.subspan(header_len, payload_len),
                       out.data() + header_len + payload_len) ||
            !crypto::protect_header(*hp, out.first(total), pn_offset, pn_len)) {
            c.key_error_ = true;
            if (app) s.log.abort();
            return {};
        }
        // The packet counts as sent from here on.
        ++s.next_pn;
        rec.size = static_cast<std::uint16_t>(total);
        rec.ack_eliciting = eliciting;
        rec.in_flight = eliciting;
        // Only ack-eliciting packets are stored and count as in flight. The peer need not
        // acknowledge the others, so waiting for them would fill the list and the window.
        if (eliciting) {
            s.sent.push(rec);
            s.last_eliciting_sent = now;
            ++s.eliciting_in_flight;
            path.cc.on_packet_sent(now, total);
            if (app && fill != Fill::mtu_probe && c.handshake_confirmed_) path.pmtud.on_packet_sent(now, total);
            c.last_sent_eliciting_ = now;
        }
        // Ties the stream frames gathered in the log to this packet number, under which an ACK or
        // a loss will find them.
        if (app) s.log.commit(pn);
        path.ecn.on_packet_sent(static_cast<std::size_t>(idx(sp)), static_cast<recovery::Ecn>(ecn), eliciting);
        ++path.stats.sent_packets;
        if (c.tracer_) c.tracer_->on_packet_sent(sp, path.id, pn, total, eliciting);
        return {total, eliciting};
    }

    // Appends one frame if it fits (and the packet can still track it); true if written.
    template <class F>
    static bool try_frame(C& c, SpaceId sp, const Tx& tx, wire::Writer& pw, recovery::SentPacket& rec,
                          const F& frame, std::optional<recovery::SentFrame> track) {
        // The record has a fixed number of slots. A frame that has to be followed is refused when
        // they are used up, as its loss would go unnoticed.
        if (track && rec.frame_count >= recovery::SentPacket::max_frames) return false;
        // Written through a copy of the writer that replaces the original only if the frame
        // fitted. Otherwise the position stays where it was, and later frames overwrite the
        // partial bytes.
        wire::Writer probe = pw;
        wire::encode_frame(probe, frame);
        if (!probe.ok()) return false;
        pw = probe;
        if (track) rec.add(*track);
        if (c.tracer_) c.tracer_->on_frame_sent(sp, tx.path.id, wire::Frame{frame});
        return true;
    }

    // The ack-eliciting frames of a packet, most urgent first; true if any was written.
    static bool write_eliciting(C& c, SpaceId sp, const Tx& tx, Instant now, Space& s, wire::Writer& pw,
                                recovery::SentPacket& rec) {
        using K = recovery::SentFrame::Kind;
        auto& fs = c.stats_.frame_tx;
        auto& path = tx.path;
        bool eliciting = false;
        // Before the handshake is complete a 1-RTT packet gets at most CRYPTO data and a PING
        // here.
        const bool app = sp == SpaceId::application && c.handshake_complete_;
        if (app) {
            // The path's own frames first: they can go nowhere else.
            if (path.response && try_frame(c, sp, tx, pw, rec, wire::PathResponse{*path.response}, std::nullopt)) {
                path.response.reset();
                eliciting = true;
                ++fs.path_response;
            }
            // The challenge stays stored after it is sent, for comparison with the response; only
            // the flag goes. Loss or a PTO sets the flag again.
            if (path.challenge_pending &&
                try_frame(c, sp, tx, pw, rec, wire::PathChallenge{*path.challenge},
                          recovery::SentFrame{K::path_challenge, path.id})) {
                path.challenge_pending = false;
                eliciting = true;
                ++fs.path_challenge;
            }
            if (path.ping_pending && try_frame(c, sp, tx, pw, rec, wire::Ping{}, recovery::SentFrame{K::ping})) {
                path.ping_pending = false;
                eliciting = true;
                ++fs.ping;
            }
        }
        if (app && tx.shared) {
            if (c.handshake_done_pending_ &&
                try_frame(c, sp, tx, pw, rec, wire::HandshakeDone{}, recovery::SentFrame{K::handshake_done})) {
                c.handshake_done_pending_ = false;
                eliciting = true;
                ++fs.handshake_done;
            }
            if ((c.observation_.send_new || c.observation_.resend) &&
                rec.frame_count < recovery::SentPacket::max_frames) {
                auto& o = c.observation_;
                // A fresh report takes the next number, a repeat keeps its old one. With next_seq
                // at 3, a fresh report is sent as 3 and next_seq becomes 4; if it is lost,
                // on_packet_lost sees 4 == 3 + 1 and the repeat goes as 4 - 1 = 3 with the same
                // address.
                const bool fresh = o.send_new;
                const wire::ObservedAddress f{fresh ? o.next_seq : o.next_seq - 1,
                                              fresh ? observed_target(c) : *o.sent_address};
                if (try_frame(c, sp, tx, pw, rec, f, recovery::SentFrame{K::observed_address, f.sequence})) {
                    if (fresh) {
                        ++o.next_seq;
                        o.sent_address = f.address;
                        o.last_sent = now;
                    }
                    // A fresh report makes a waiting repeat pointless, so both flags are cleared.
                    o.send_new = o.resend = false;
                    eliciting = true;
                    ++fs.other;
                }
            }
            if (c.new_token_pending_ &&
                try_frame(c, sp, tx, pw, rec, wire::NewToken{c.cfg_.new_token}, recovery::SentFrame{K::new_token})) {
                c.new_token_pending_ = false;
                eliciting = true;
                ++fs.new_token;
            }
            // These frames name the path they are about and may travel on any other. For an
            // abandoned path that is a must, as it has no CID left to send with.
            for (auto& pp : c.paths_) {
                PathState& p = *pp;
                if (p.abandon_pending &&
                    try_frame(c, sp, tx, pw, rec, wire::PathAbandon{p.id, p.abandon_code},
                              recovery::SentFrame{K::path_abandon, p.id})) {
                    p.abandon_pending = false;
                    eliciting = true;
                    ++fs.other;
                }
                if (p.status_pending && p.usable() &&
                    try_frame(c, sp, tx, pw, rec,
                              wire::PathStatus{p.id, p.status_seq, p.status == PathStatus::available},
                              recovery::SentFrame{K::path_status, p.id, p.status_seq})) {
                    p.status_pending = false;
                    eliciting = true;
                    ++fs.other;
                }
            }
            if (c.max_path_id_pending_ && try_frame(c, sp, tx, pw, rec, wire::MaxPathId{c.local_max_path_id_},
                                                    recovery::SentFrame{K::max_path_id})) {
                c.max_path_id_pending_ = false;
                eliciting = true;
                ++fs.other;
            }
            // The BLOCKED frames are hints, not repeated when lost.
            if (c.paths_blocked_pending_ &&
                try_frame(c, sp, tx, pw, rec, wire::PathsBlocked{*c.paths_blocked_pending_}, std::nullopt)) {
                c.paths_blocked_pending_.reset();
                eliciting = true;
                ++fs.other;
            }
            if (c.path_cids_blocked_pending_ &&
                try_frame(c, sp, tx, pw, rec,
                          wire::PathCidsBlocked{*c.path_cids_blocked_pending_,
                                                0},
                          std::nullopt)) {
                c.path_cids_blocked_pending_.reset();
                eliciting = true;
                ++fs.other;
            }
            recovery::SentFrame nat_track;
            while (auto f = c.nat_.next_frame(nat_track)) {
                if (!try_frame(c, sp, tx, pw, rec, *f, nat_track)) break;
                c.nat_.frame_sent();
                eliciting = true;
                ++fs.other;
            }
            auto& retire = c.cids_.pending_retire();
            // Taken from the back, which is cheap in a vector; the order of retirement carries no
            // meaning. An entry is removed only after its frame fitted, so the rest waits for the
            // next packet.
            while (!retire.empty()) {
                const CidRef r = retire.back();
                bool ok = false;
                const recovery::SentFrame t{K::retire_connection_id, r.path, r.seq};
                if (r.path == 0)
                    ok = try_frame(c, sp, tx, pw, rec, wire::RetireConnectionId{r.seq}, t);
                else
                    ok = try_frame(c, sp, tx, pw, rec, wire::PathRetireConnectionId{r.path, r.seq}, t);
                if (!ok) break;
                retire.pop_back();
                eliciting = true;
                ++fs.retire_connection_id;
            }
            auto& fresh = c.cids_.pending_new();
            while (!fresh.empty()) {
                const CidRef r = fresh.back();
                const LocalCid* l = c.cids_.find_local(r.path, r.seq);
                // The CID was retired or its path dropped while the announcement waited.
                if (!l) {
                    fresh.pop_back();
                    continue;
                }
                bool ok = false;
                const recovery::SentFrame t{K::new_connection_id, r.path, r.seq};
                // Path 0 uses the frames of plain QUIC, with or without multipath. The 0 after the
                // sequence number is retire_prior_to: the peer is not asked to give up older CIDs.
                if (r.path == 0)
                    ok = try_frame(c, sp, tx, pw, rec, wire::NewConnectionId{l->seq, 0, l->cid, l->reset_token}, t);
                else
                    ok = try_frame(c, sp, tx, pw, rec,
                                   wire::PathNewConnectionId{r.path, l->seq, 0, l->cid, l->reset_token}, t);
                if (!ok) break;
                fresh.pop_back();
                eliciting = true;
                ++fs.new_connection_id;
            }
            if (c.ping_pending_ && try_frame(c, sp, tx, pw, rec, wire::Ping{}, recovery::SentFrame{K::ping})) {
                c.ping_pending_ = false;
                eliciting = true;
                ++fs.ping;
            }
        }
        auto& cs = c.crypto_send_[idx(sp)];
        while ((sp != SpaceId::application || tx.shared) && cs.has_pending() &&
               rec.frame_count < recovery::SentPacket::max_frames) {
            // Type, offset and a 2-byte length precede the data.
            const std::size_t overhead = 1 + wire::varint_size(cs.offset()) + 2;
            // With the stream at offset 1000, a 2-byte varint, the overhead is 1 + 2 + 2 = 5
            // bytes. At least one byte of data must fit after it.
            if (pw.remaining() <= overhead) break;
            std::uint64_t offset = 0;
            std::span<const std::uint8_t> data;
            if (!cs.next_chunk(pw.remaining() - overhead, offset, data)) break;
            wire::encode_frame(pw, wire::CryptoFrame{offset, data});
            rec.add({K::crypto, offset, data.size()});
            eliciting = true;
            ++fs.crypto;
        }
        if (app && tx.shared) {
            PacketSink sink(c, s, sp, path.id);
            // The stream layer writes in two passes with the datagrams between them, so the second
            // pass gets the room they leave. Comparing the positions shows whether anything was
            // written.
            const std::size_t before = pw.written();
            c.streams_.write_frames(pw, sink, false);
            write_datagrams(c, pw, sink);
            c.streams_.write_frames(pw, sink, true);
            eliciting |= pw.written() != before;
        }
        // A probe must make the peer answer. Frames already in the packet do that, and if there
        // are none a PING is added. Either way one of the probes owed is used up.
        if (s.probes > 0) {
            if (!eliciting && pw.remaining() >= 1) {
                wire::encode_frame(pw, wire::Ping{});
                rec.add({K::ping});
                eliciting = true;
                ++fs.ping;
            }
            --s.probes;
        }
        return eliciting;
    }

    // Sends queued datagrams in order for as long as they fit. They are counted but not recorded
    // in the log, so a lost one is not repeated. One that does not fit this packet stays at the
    // front, unless it exceeds what an empty packet could hold; then it is dropped so as not to
    // block those behind it.
    static void write_datagrams(C& c, wire::Writer& pw, PacketSink& sink) {
        while (!c.datagrams_out_.empty()) {
            auto& d = c.datagrams_out_.front();
            const wire::Datagram f{d, true};
            wire::Writer probe = pw;
            wire::encode_frame(probe, f);
            if (!probe.ok()) {
                if (d.size() <= max_datagram_payload(c)) return;  // fits the next packet
                // The path shrank below this datagram since it was queued: it can never go.
            } else {
                pw = probe;
                sink.written(f);
            }
            c.datagrams_out_bytes_ -= d.size();
            c.datagrams_out_.pop_front();
        }
    }

    static void write_ack(C& c, SpaceId sp, PathState& path, Instant now, wire::Writer& pw) {
        Space& s = space(c, sp, path);
        std::array<wire::AckRange, max_ack_ranges> ranges;
        std::size_t n = 0;
        // Newest ranges first, as the ACK starts from the largest number. The stored end is
        // exclusive: the range 5 to 9 goes out as 5 to 8.
        for (std::size_t i = s.received.size(); i-- > 0 && n < ranges.size();)
            ranges[n++] = {s.received[i].start, s.received[i].end - 1};
        std::uint64_t delay = 0;
        if (sp == SpaceId::application) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(now - s.largest_received_time).count();
            // The inverse of what on_ack does: 800 microseconds with exponent 3 are sent as 100. A
            // negative difference counts as 0.
            delay = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) >>
                    c.cfg_.settings.ack_delay_exponent;
        }
        const auto& e = s.ecn_received;
        const bool with_ecn = e.ect0 || e.ect1 || e.ce;
        // With multipath, ACK stands for path 0 and PATH_ACK names any other path.
        std::optional<wire::PathId> id;
        if (sp == SpaceId::application && path.id != 0) id = path.id;
        // If the frame does not fit, the state is left alone and the ACK stays due for the next
        // packet.
        if (wire::write_ack(pw, id, {ranges.data(), n}, delay, with_ecn ? &e : nullptr)) {
            s.ack_pending = false;
            s.unacked_eliciting = 0;
            s.ack_deadline.reset();
            ++c.stats_.frame_tx.ack;
        }
    }

    struct BuiltDatagram {
        std::size_t size = 0;
        bool eliciting = false;
        bool long_header = false;
    };

    // One datagram: a packet of each space with something to send, coalesced. Initial and Handshake
    // packets only ever go on path 0.
    static BuiltDatagram build_datagram(C& c, const Tx& tx, Instant now, std::span<std::uint8_t> out, Fill fill,
                                        std::uint8_t ecn) {
        std::array<SpaceId, 3> order{};
        std::size_t count = 0;
        for (SpaceId sp : {SpaceId::initial, SpaceId::handshake, SpaceId::application}) {
            if (sp != SpaceId::application && tx.path.id != 0) continue;
            // The test runs for all spaces before anything is built, because the loop below has to
            // know which packet is the last: that one takes the padding.
            if (wants_to_send(c, sp, now, fill, tx)) order[count++] = sp;
        }
        if (count == 0) return {};
        const std::size_t limit = out.size();

        // Datagrams with Initial packets are padded to 1200 bytes: always by the client, and by the
        // server when the Initial is ack-eliciting.
        bool pad = false;
        if (order[0] == SpaceId::initial) {
            pad = c.side_ == Side::client ||
                  (!c.close_ && fill == Fill::all &&
                   (c.crypto_send_[0].has_pending() || c.spaces_[0].probes > 0));
        }
        // A datagram opening a path proves that it carries 1200 bytes (RFC 9000 §8.2.1).
        if (tx.path.life == PathState::Life::validating && tx.path.challenge_pending && !c.close_) pad = true;
        // A datagram that must be padded but has no room for it is not sent at all. This happens
        // to a server that has used up its amplification budget.
        if (pad && limit < wire::min_initial_datagram) return {};

        BuiltDatagram d;
        d.long_header = order[0] != SpaceId::application;
        bool sent_handshake = false;
        for (std::size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            // The last packet fills what is missing: after an Initial of 400 and a Handshake
            // packet of 300 bytes, a 1-RTT packet has to take at least 500.
            const std::size_t min_size = (pad && last && d.size < wire::min_initial_datagram)
                                             ? wire::min_initial_datagram - d.size
                                             : 0;
            // Leave the last packet room to exist, and to carry the padding.
            std::size_t room = limit - d.size;
            // With a limit of 1200, the first of several packets may use 1200 - 48 = 1152 bytes.
            if (!last) room = room > min_packet_room ? room - min_packet_room : 0;
            auto b = build_packet(c, order[i], tx, now, out.subspan(d.size, room), min_size, fill, ecn);
            d.size += b.size;
            d.eliciting |= b.eliciting;
            if (b.size && order[i] == SpaceId::handshake) sent_handshake = true;
        }
        // A client drops its Initial keys once it sends a Handshake packet.
        if (sent_handshake && c.side_ == Side::client && !c.spaces_[0].discarded)
            discard_space(c, SpaceId::initial);
        return d;
    }

    // Bytes the path may still send before its address is validated (3x what it received).
    static std::size_t amplification_room(const C& c, const PathState& path) {
        if (c.side_ != Side::server || path.validated) return SIZE_MAX;
        // After 1200 bytes received and 1000 sent, 2600 are left. An exhausted budget gives 0,
        // where the plain subtraction would wrap around.
        const std::uint64_t budget = 3 * path.bytes_received;
        return budget > path.bytes_sent ? static_cast<std::size_t>(budget - path.bytes_sent) : 0;
    }

    static void count_datagram(C& c, Instant now, PathState& path, std::size_t size, bool eliciting) {
        path.bytes_sent += size;
        ++c.stats_.udp_tx.datagrams;
        c.stats_.udp_tx.bytes += size;
        ++path.stats.udp_tx.datagrams;
        path.stats.udp_tx.bytes += size;
        path.last_sent = now;
        c.last_activity_ = now;
        // Only the first ack-eliciting datagram after something was received restarts the idle
        // period. If each one did, a sender whose peer has vanished would keep the connection
        // alive with its own retransmissions.
        if (eliciting && !c.eliciting_sent_since_rx_) {
            c.idle_start_ = now;
            c.eliciting_sent_since_rx_ = true;
        }
    }

    static Transmit make_transmit(const PathState& path, std::size_t size, std::uint8_t ecn) {
        Transmit t;
        t.destination = path.remote;
        t.source_ip = path.local_ip;
        t.ecn = ecn;
        t.size = size;
        return t;
    }

    // A PMTU probe when one is due, alone in its datagram.
    static std::optional<Transmit> send_mtu_probe(C& c, Instant now, PathState& path, TxBuffer& buf,
                                                  std::uint8_t ecn) {
        if (!c.handshake_confirmed_ || !c.one_rtt_.seal || c.state_ != State::established || !path.usable())
            return std::nullopt;
        const auto size = path.pmtud.probe_size(now);
        // The size comes from the search and cannot be cut down, so a probe that does not fit the
        // buffer, the budget or the window is left for a later call.
        if (!size || *size > buf.space().size() || *size > amplification_room(c, path)) return std::nullopt;
        if (path.cc.available() < *size) return std::nullopt;
        if (path.pacer.allowed_segments(now, *size, 1) == 0) {
            // Reports when the pacer will let the probe go, so that the caller's timer brings it
            // back here.
            c.pacing_until_ = path.pacer.next_send_time(now, *size);
            return std::nullopt;
        }
        // Room and minimum are the same, so the packet comes out at exactly the size being tested.
        // No data goes in, so its loss costs nothing.
        const auto b = build_packet(c, SpaceId::application, Tx{path, false}, now, buf.space().first(*size), *size,
                                    Fill::mtu_probe, ecn);
        if (b.size == 0) return std::nullopt;
        path.pmtud.on_probe_sent(now, b.size);
        path.pacer.on_sent(now, b.size);
        count_datagram(c, now, path, b.size, true);
        ++c.stats_.udp_tx.ios;
        return make_transmit(path, b.size, ecn);
    }

    // The scheduler's view of each path that can send at all (a peer CID for it).
    static std::optional<PathChoice> pick_path(C& c, Instant now) {
        // A fixed array avoids an allocation for each datagram sent; paths beyond the sixteenth
        // candidate are not offered to the scheduler.
        std::array<PathCandidate, 16> cands{};
        std::size_t n = 0;
        const std::size_t open = open_paths(c);
        for (std::size_t i = 0; i < c.paths_.size() && n < cands.size(); ++i) {
            const PathState& p = *c.paths_[i];
            if (p.life == PathState::Life::abandoned || !c.cids_.active(p.id)) continue;
            PathCandidate k;
            k.index = i;
            k.status = p.status;
            // A path that keeps timing out is not trusted with data while another one is open.
            k.can_carry_data = p.usable() && (p.pto_count < dead_path_ptos || open == 1);
            const Space& s = p.app;
            bool own = (s.ack_pending && s.ack_deadline && *s.ack_deadline <= now && has_seal(c, SpaceId::application));
            if (c.handshake_complete_) own |= has_own_eliciting(p);
            else own |= p.app.probes > 0;
            // Path 0 also stands for the handshake. Its Initial and Handshake packets count as own
            // frames, so that path 0 is picked for them.
            if (p.id == 0 && !own)
                for (SpaceId sp : {SpaceId::initial, SpaceId::handshake}) {
                    const Space& hs = space(c, sp);
                    if (!has_seal(c, sp)) continue;
                    own |= (hs.ack_pending && hs.ack_deadline && *hs.ack_deadline <= now) || hs.probes > 0 ||
                           c.crypto_send_[idx(sp)].has_pending();
                }
            k.own_frames = own;
            cands[n++] = k;
        }
        const bool shared = has_shared_eliciting(c) || orphan_ack_due(c, now) ||
                            (c.close_ && c.close_pending_);
        if (c.close_) {
            // The close goes on the data path, or any path that can still send.
            if (auto d = data_path({cands.data(), n})) return PathChoice{*d, true};
            if (n) return PathChoice{cands[0].index, true};
            return std::nullopt;
        }
        // The scheduler gets the candidates and whether connection-wide frames are waiting. Its
        // answer says which path is next and whether those frames may go there.
        return choose_path({cands.data(), n}, shared);
    }

    // Up to `max_segments` datagrams of one size (the last may be shorter) for one send call, all on
    // one path.
    static std::optional<Transmit> transmit(C& c, Instant now, TxBuffer& buf, std::size_t max_segments) {
        if (c.state_ == State::draining || c.state_ == State::drained) return std::nullopt;
        if (c.close_ && !c.close_pending_) return std::nullopt;
        // Worked out again in this call if pacing still holds something back. An old value would
        // keep waking the caller.
        c.pacing_until_.reset();
        // PMTU probes go first, each path searching on its own.
        if (!c.close_)
            for (auto& p : c.paths_)
                if (p->usable() && p->validated && c.cids_.active(p->id))
                    if (auto t = send_mtu_probe(c, now, *p, buf, static_cast<std::uint8_t>(p->ecn.mark()))) return t;
        if (!c.close_) {
            PathState* p0 = find_path(c, 0);
            if (auto t = c.send_nat_probe(now, buf, p0, p0 ? pto_interval(c, *p0) : pto_interval(c))) return t;
        }
        const auto choice = pick_path(c, now);
        if (!choice) return std::nullopt;
        auto& path = *c.paths_[choice->index];
        // A path picked only for its own frames must not take shared ones.
        const Tx tx{path, choice->carries_data};
        const auto ecn = static_cast<std::uint8_t>(c.close_ ? recovery::Ecn::not_ect : path.ecn.mark());

        auto out = buf.space();
        // The pacer's allowance is compared with the number of ack-eliciting datagrams, so
        // ACK-only ones do not use it up.
        const std::size_t paced = path.pacer.allowed_segments(now, path.mtu, max_segments);
        std::size_t used = 0, segments = 0, segment_size = 0, eliciting_bytes = 0, eliciting_count = 0;
        bool pacing_held = false;
        while (segments < max_segments) {
            // Segmented sending needs equal sizes except for the last, so the first datagram sets
            // the limit for the rest.
            std::size_t limit = std::min({path.mtu, out.size() - used, amplification_room(c, path)});
            if (segments > 0) limit = std::min(limit, segment_size);
            if (limit == 0) break;
            Fill fill = Fill::all;
            if (!c.close_ && !probing(c, path)) {
                // Probes after a PTO go regardless; everything else waits for window and pacer.
                if (path.cc.available() < path.mtu) {
                    // The window has no room for a full datagram. ACKs may still leave, because
                    // they do not count as in flight.
                    fill = Fill::ack_only;
                } else if (eliciting_count >= paced) {
                    fill = Fill::ack_only;
                    pacing_held = true;
                }
            }
            const auto d = build_datagram(c, tx, now, out.subspan(used, limit), fill, ecn);
            // One close frame per request. process_packet asks for the next one when the peer
            // keeps sending.
            if (c.close_) c.close_pending_ = false;
            if (d.size == 0) break;
            count_datagram(c, now, path, d.size, d.eliciting);
            if (d.eliciting) {
                eliciting_bytes += d.size;
                ++eliciting_count;
            }
            // With a limit of 1400, datagrams of 1400, 1400 and 900 bytes give used = 3700 and
            // segment_size = 1400, and the short one ends the batch.
            used += d.size;
            ++segments;
            if (segments == 1) segment_size = d.size;
            // A datagram with long headers goes alone; one that did not fill its room ends the batch.
            if (d.long_header || c.close_ || d.size < limit) break;
        }
        if (pacing_held || (paced == 0 && used == 0)) {
            // The pacer holds data back, so a wake-up is set for when several datagrams may leave
            // together. With max_segments at 10 it waits for five, with 1 for just one. If nothing
            // is waiting, no timer is needed.
            if (has_eliciting(c, SpaceId::application, tx))
                c.pacing_until_ = path.pacer.next_send_time(
                    now, path.mtu * std::clamp<std::size_t>(max_segments, 1, pacing_release_datagrams));
        }
        if (eliciting_bytes) path.pacer.on_sent(now, eliciting_bytes);
        if (used == 0) return std::nullopt;
        ++c.stats_.udp_tx.ios;
        Transmit t = make_transmit(path, used, ecn);
        // Left unset for a single datagram, where there is nothing to split.
        if (segments > 1) t.segment_size = segment_size;
        return t;
    }
};

// ---- TLS events ----
void TlsEvents::on_handshake_data(tls::Level level, std::span<const std::uint8_t> data) {
    // Queues the handshake bytes for the packets of their level; write_eliciting cuts them into
    // CRYPTO frames.
    const int li = level_index(level);
    if (li >= 0) conn.crypto_send_[li].append(data);
}

void TlsEvents::on_secret(tls::Level level, crypto::Direction dir, crypto::CipherSuite suite,
                          std::span<const std::uint8_t> secret) {
    // Initial secrets do not pass through here, they come from the CID in install_initial_keys.
    // Handshake keys are stored as a pair, while 1-RTT also keeps the secrets themselves, because
    // the next key phase is derived from them.
    if (level == tls::Level::handshake) {
        auto keys = crypto::make_directional_keys(suite, secret, dir);
        if (!keys) conn.key_error_ = true;
        (dir == crypto::Direction::seal ? conn.level_keys_[1].seal : conn.level_keys_[1].open) =
            std::move(keys);
        // Packets held back for want of this key can now be tried, which on_datagram does after
        // the current datagram.
        conn.keys_changed_ = true;
    } else if (level == tls::Level::application) {
        auto& k = conn.one_rtt_;
        k.suite = suite;
        auto keys = crypto::make_directional_keys(suite, secret, dir);
        if (!keys) {
            conn.key_error_ = true;
            return;
        }
        if (dir == crypto::Direction::seal) {
            k.seal_secret = crypto::Secret(secret);
            k.seal = std::move(keys.packet);
            k.seal_hp = std::move(keys.header);
        } else {
            k.open_secret = crypto::Secret(secret);
            k.open = std::move(keys.packet);
            k.open_hp = std::move(keys.header);
            // The key of the next phase is made in advance, so that an update by the peer can be
            // recognised by trying it.
            crypto::Secret next;
            if (!crypto::next_key_phase_secret(suite.hash, k.open_secret, next)) conn.key_error_ = true;
            k.open_next = crypto::make_packet_key_from_secret(suite, next.span(), crypto::Direction::open);
            if (!k.open_next) conn.key_error_ = true;
        }
        conn.keys_changed_ = true;
    }
}

support::Expected<void, TransportError> TlsEvents::on_peer_transport_parameters(
    std::span<const std::uint8_t> data) {
    auto& c = conn;
    auto p = wire::decode_transport_parameters(data, opposite(c.side_));
    if (!p) return unexpected(p.error());
    const auto mismatch = [](const char* what) {
        return unexpected(TransportError{wire::error::transport_parameter_error, 0, what});
    };
    // The CIDs in packet headers were not protected by TLS when the connection was set up.
    // Comparing them with the copies inside the TLS handshake shows that nobody changed them on
    // the way.
    if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == c.peer_initial_scid_))
        return mismatch("initial_source_connection_id does not match");
    if (c.side_ == Side::client) {
        if (!p->original_destination_connection_id ||
            !(*p->original_destination_connection_id == c.original_dcid_))
            return mismatch("original_destination_connection_id does not match");
        // Either both or neither: the server must name a Retry if we followed one, and must not
        // claim one that we did not see.
        if (c.retry_scid_.has_value() != p->retry_source_connection_id.has_value() ||
            (c.retry_scid_ && !(*c.retry_scid_ == *p->retry_source_connection_id)))
            return mismatch("retry_source_connection_id does not match");
        // The handshake CID, sequence 0, came in a packet header and had no token until now. The
        // endpoint is told as well.
        if (p->stateless_reset_token) c.cids_.set_peer_token(0, 0, *p->stateless_reset_token);
        if (p->stateless_reset_token)
            c.endpoint_events_.push_back(
                {EndpointEvent::Kind::peer_reset_token, c.peer_initial_scid_, *p->stateless_reset_token});
    }
    if (p->initial_max_path_id && c.peer_initial_scid_.empty())
        return unexpected(TransportError{wire::error::protocol_violation, 0, "multipath with an empty connection ID"});
    // Stored only after the checks above, so refused parameters take no effect. The steps below
    // read the stored copy, and negotiating NAT traversal needs multipath_ to be decided.
    c.peer_params_ = std::move(*p);
    c.streams_.set_peer_limits(*c.peer_params_);
    // Multipath is on when both sides sent initial_max_path_id; path 0's nonce is unchanged by it.
    if (c.cfg_.settings.max_path_id && c.peer_params_->initial_max_path_id) {
        c.multipath_ = true;
        c.local_max_path_id_ = *c.cfg_.settings.max_path_id;
        c.peer_max_path_id_ = static_cast<wire::PathId>(*c.peer_params_->initial_max_path_id);
    }
    c.nat_.negotiate(c.peer_params_->nat_traversal, c.multipath_);
    return {};
}

// ---- public interface ----
Connection::Connection(Side side, ConnectionConfig cfg)
    : side_(side), cfg_(std::move(cfg)), streams_(side, stream_settings(cfg_.settings)) {
    // Each encryption level has its own stream and its own limit on buffered out-of-order bytes.
    for (auto& r : crypto_recv_) r = CryptoRecvStream(cfg_.settings.crypto_buffer_size);
    // Path 0 comes first and stays at index 0, which the rest of the code relies on.
    paths_.push_back(std::make_unique<PathState>(cfg_.settings, 0));
    auto& p = *paths_[0];
    p.remote = cfg_.remote;
    p.local_ip = cfg_.local_ip;
    // A client trusts the address it dialled; a server one the client proved with a token.
    p.validated = side == Side::client || cfg_.address_validated;
    nat_.configure(side, cfg_.settings.nat_traversal_limit);
}

Connection::~Connection() = default;

support::Expected<std::unique_ptr<Connection>, TransportError> Connection::connect(Instant now,
                                                                                   ConnectionConfig cfg) {
    if (!cfg.crypto || cfg.crypto->side() != Side::client || !cfg.random || !cfg.cids)
        return unexpected(TransportError{wire::error::internal_error, 0, "incomplete client configuration"});
    std::unique_ptr<Connection> c(new Connection(Side::client, std::move(cfg)));
    // A random CID addresses the server until it chooses its own. Both sides derive the Initial
    // keys from it, and the server has to repeat it in its transport parameters.
    std::uint8_t dcid[8];
    c->cfg_.random->fill(dcid);
    c->original_dcid_ = wire::ConnectionId(dcid);
    c->initial_scid_ = c->cfg_.cids->new_cid();
    // This is the first CID added, so it gets sequence 0, and the endpoint is told to route it
    // here.
    Impl::add_local_cid(*c, 0, c->initial_scid_);
    c->cids_.reset_peer(c->original_dcid_);
    c->initial_token_ = std::move(c->cfg_.initial_token);
    c->idle_start_ = c->last_activity_ = now;
    if (!Impl::install_initial_keys(*c, c->original_dcid_))
        return unexpected(TransportError{wire::error::internal_error, 0, "cannot derive Initial keys"});
    auto r = Impl::start_tls(*c);
    if (!r) return unexpected(r.error());
    return c;
}

support::Expected<std::unique_ptr<Connection>, TransportError> Connection::accept(
    Instant now, ConnectionConfig cfg, const wire::ConnectionId& original_dcid,
    const wire::ConnectionId& client_scid, const wire::ConnectionId& local_cid) {
    if (!cfg.crypto || cfg.crypto->side() != Side::server || !cfg.random || !cfg.cids)
        return unexpected(TransportError{wire::error::internal_error, 0, "incomplete server configuration"});
    std::unique_ptr<Connection> c(new Connection(Side::server, std::move(cfg)));
    c->original_dcid_ = original_dcid;
    // After a Retry the client's Initial is addressed to the CID from the Retry packet. That one
    // is then `original_dcid` and is reported as the Retry's source, while the CID of the client's
    // very first packet comes from the configuration. The Initial keys below use the parameter in
    // both cases.
    if (c->cfg_.original_dcid_before_retry) {
        c->original_dcid_ = *c->cfg_.original_dcid_before_retry;
        c->retry_scid_ = original_dcid;
    }
    c->initial_scid_ = local_cid;
    // Must come before start_tls: the transport parameters contain the reset token of this entry.
    Impl::add_local_cid(*c, 0, local_cid);
    c->cids_.reset_peer(client_scid);
    // The server knows the client's CID from the packet that led here. A client learns the
    // server's later, in process_packet.
    c->peer_initial_scid_ = client_scid;
    c->idle_start_ = c->last_activity_ = now;
    if (!Impl::install_initial_keys(*c, original_dcid))
        return unexpected(TransportError{wire::error::internal_error, 0, "cannot derive Initial keys"});
    auto r = Impl::start_tls(*c);
    if (!r) return unexpected(r.error());
    return c;
}

void Connection::on_datagram(Instant now, const RecvMeta& meta, std::span<std::uint8_t> datagram) {
    if (state_ == State::drained) return;
    // A client accepts only path 0's address, except while dialling through a server address change
    // until the handshake is confirmed. A server takes a confirmed connection's packets from a new
    // address too (a NAT rebinding); path 0 moves there only for a packet that authenticates.
    // With multipath, a short header's DCID names the path; each path has its own address.
    wire::PathId path_id = 0;
    // A short header has no length for its CID, so our own fixed length is used to cut it out
    // after the first byte. Knowing the path at this point lets the source address be compared
    // with the right one.
    if (multipath_ && !datagram.empty() && (datagram[0] & wire::header_form_long) == 0 &&
        datagram.size() > initial_scid_.size()) {
        const auto id = cids_.path_of(wire::ConnectionId(datagram.subspan(1, initial_scid_.size())));
        if (!id) return;  // not a CID of ours any more
        path_id = *id;
    }
    PathState* path = Impl::find_path(*this, path_id);
    if (!path && !Impl::may_open_path(*this, path_id)) return;
    const bool any_source = side_ == Side::client
                                ? path_id == 0 && cfg_.settings.server_address_change && !handshake_confirmed_
                                : handshake_confirmed_;
    if (path && meta.remote != path->remote && !any_source) return;
    // Every datagram counted for the connection is counted for one path too, so that the paths add up.
    if (path) {
        ++stats_.udp_rx.datagrams;
        stats_.udp_rx.bytes += datagram.size();
        ++stats_.udp_rx.ios;
        ++path->stats.udp_rx.datagrams;
        path->stats.udp_rx.bytes += datagram.size();
        // Bytes from another address earn the path no amplification credit.
        if (meta.remote == path->remote) path->bytes_received += datagram.size();
    }
    last_activity_ = now;
    // Both flags describe this datagram alone and are set while it is processed.
    keys_changed_ = false;
    authenticated_ = false;
    // The tail may be a stateless reset; read it before decryption rewrites the datagram in place.
    std::optional<wire::ResetToken> tail;
    if (datagram.size() >= min_stateless_reset_len) {
        tail.emplace();
        std::copy_n(datagram.end() - static_cast<std::ptrdiff_t>(tail->size()), tail->size(), tail->begin());
    }
    // A datagram that opens a path could not be counted above, as the path did not exist. It is
    // counted below if the packet turned out to be authentic.
    const bool opened = path == nullptr;
    Impl::process_datagram(*this, now, meta, datagram);
    if (opened)
        if (PathState* p = Impl::find_path(*this, path_id)) {
            ++stats_.udp_rx.datagrams;
            stats_.udp_rx.bytes += datagram.size();
            ++stats_.udp_rx.ios;
            ++p->stats.udp_rx.datagrams;
            p->stats.udp_rx.bytes += datagram.size();
        }
    const bool short_header = (datagram[0] & wire::header_form_long) == 0;
    // A stateless reset looks like a short-header packet that cannot be decrypted, so the token is
    // compared only when nothing in the datagram was authentic.
    if (!authenticated_ && tail && short_header && Impl::is_stateless_reset(*this, *tail)) {
        Impl::enter_draining(*this, now,
                             ConnectionError{ConnectionError::Kind::reset, 0, 0, "stateless reset"});
        return;
    }
    // Done after the datagram as a whole, so a held 1-RTT packet is tried once the packet that
    // brought its keys has been fully handled.
    if (keys_changed_ && !undecryptable_.empty()) Impl::flush_undecryptable(*this, now);
    if (key_error_)
        Impl::close_with_error(*this, now, TransportError{wire::error::internal_error, 0, "packet keys"});
}

std::optional<Transmit> Connection::poll_transmit(Instant now, TxBuffer& buf, std::size_t max_segments) {
    if (max_segments == 0) return std::nullopt;
    auto t = Impl::transmit(*this, now, buf, max_segments);
    // Sealing can fail while a packet is built. The connection then begins to close, and the close
    // frame is left for the next call.
    if (key_error_ && state_ != State::closing && state_ != State::draining && state_ != State::drained)
        Impl::close_with_error(*this, now, TransportError{wire::error::internal_error, 0, "packet keys"});
    return t;
}

std::optional<Instant> Connection::next_timeout() const {
    if (state_ == State::drained) return std::nullopt;
    std::optional<Instant> t;
    const auto consider = [&](std::optional<Instant> x) {
        if (x && (!t || *x < *t)) t = x;
    };
    // While closing or draining, only the end of that period matters; loss, idle and path timers
    // have no meaning any more.
    if (state_ == State::closing || state_ == State::draining) return close_deadline_;
    consider(Impl::idle_deadline(*this));
    consider(Impl::loss_detection_timer(*this).at);
    for (SpaceId sp : {SpaceId::initial, SpaceId::handshake}) {
        const Space& s = Impl::space(*this, sp);
        // An ACK that cannot be sent for want of keys must not set the timer, or the caller would
        // wake at once and find nothing to send, over and over.
        if (s.ack_pending && s.ack_deadline && Impl::has_seal(*this, sp)) consider(s.ack_deadline);
    }
    const bool some_path_open = Impl::open_paths(*this) > 0;
    for (const auto& p : paths_) {
        const Space& s = p->app;
        // A path that lost its CIDs has its ACKs carried by another, if one is open.
        const bool can_ack = cids_.active(p->id) || (multipath_ && some_path_open);
        if (s.ack_pending && s.ack_deadline && can_ack && Impl::has_seal(*this, SpaceId::application))
            consider(s.ack_deadline);
        if (handshake_confirmed_ && p->usable()) consider(p->pmtud.next_timeout());
    }
    consider(one_rtt_.discard_prev_at);
    consider(pacing_until_);
    if (auto k = Impl::keep_alive_deadline(*this)) consider(k);
    consider(observation_.wait_until);
    consider(Impl::path_timers(*this));
    if (state_ == State::established) consider(nat_.next_probe_time());
    return t;
}

// Tells the driver that something is queued, not that poll_transmit will produce a datagram now:
// window and pacer may still hold it back. Delayed ACKs are not looked at, because their deadline
// reaches the driver through next_timeout.
bool Connection::wants_transmit() const {
    if (state_ == State::drained) return true;  // the driver's task ends on seeing it
    if (state_ == State::draining) return false;
    if (close_) return close_pending_;
    if (Impl::has_shared_eliciting(*this) || crypto_send_[2].has_pending()) return true;
    for (SpaceId sp : {SpaceId::initial, SpaceId::handshake}) {
        const Space& s = Impl::space(*this, sp);
        if (s.probes > 0 || crypto_send_[idx(sp)].has_pending()) return true;
    }
    for (const auto& p : paths_) {
        if (Impl::has_own_eliciting(*p)) return true;
        // A search step is a state, not a timer: the next probe is due as soon as the last one ended.
        if (handshake_confirmed_ && p->usable() && p->pmtud.phase() == recovery::Pmtud::Phase::searching)
            return true;
    }
    return false;
}

void Connection::on_timeout(Instant now) {
    // Handles whatever is due at `now`, and deadlines that have not come are left alone, so being
    // called too early does no harm. What has to be sent as a result leaves with the next
    // poll_transmit.
    if (state_ == State::drained) return;
    if (state_ == State::closing || state_ == State::draining) {
        if (close_deadline_ && now >= *close_deadline_) Impl::become_drained(*this);
        return;
    }
    // Checked before the other timers: a connection that has timed out goes straight to drained
    // and sends no close frame, as the peer is taken to be gone.
    if (auto idle = Impl::idle_deadline(*this); idle && now >= *idle) {
        close_reason_ = ConnectionError{ConnectionError::Kind::timed_out, 0, 0, "idle timeout"};
        events_.push_back(ConnectionLost{*close_reason_});
        Impl::become_drained(*this);
        return;
    }
    if (one_rtt_.discard_prev_at && now >= *one_rtt_.discard_prev_at) {
        one_rtt_.open_prev.reset();
        one_rtt_.discard_prev_at.reset();
    }
    if (pacing_until_ && now >= *pacing_until_) pacing_until_.reset();
    if (auto k = Impl::keep_alive_deadline(*this); k && now >= *k) ping_pending_ = true;
    if (observation_.wait_until && now >= *observation_.wait_until) {
        observation_.wait_until.reset();
        observation_.send_new = true;
    }
    // Moves the PMTU search on when its timer ran out; the probe goes with the next transmit.
    if (handshake_confirmed_)
        for (auto& p : paths_)
            if (p->usable()) (void)p->pmtud.probe_size(now);
    Impl::on_path_timers(*this, now);
    // A path timer may have closed the connection by abandoning its last path, and there must be
    // no probes after that.
    if (state_ != State::established && state_ != State::handshaking) return;
    Impl::on_loss_timeout(*this, now);
}

std::optional<Event> Connection::poll_event() {
    if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    // The connection's own events go first. Stream events are fetched only when there are none,
    // and are converted to the common event type.
    if (auto e = streams_.poll_event()) return std::visit([](auto&& x) -> Event { return x; }, *e);
    return std::nullopt;
}

// ---- streams ----

namespace {
stream::StreamError lost_error() { return stream::StreamError{stream::StreamError::Kind::connection_lost, 0}; }
}  // namespace

// Relies on closing, draining and drained being the last values of State. A new state has to be
// put before or after closing according to whether the streams can still be used.
bool Connection::lost() const { return close_reason_.has_value() || state_ >= State::closing; }

support::Expected<stream::StreamId, stream::StreamError> Connection::open(stream::Dir dir) {
    // Like the other stream calls below, this fails with connection_lost as soon as the connection
    // begins to close, without asking the stream layer.
    if (lost()) return unexpected(lost_error());
    return streams_.open(dir);
}

std::optional<stream::StreamId> Connection::accept(stream::Dir dir) {
    if (lost()) return std::nullopt;
    return streams_.accept(dir);
}

support::Expected<std::size_t, stream::StreamError> Connection::write(stream::StreamId id,
                                                                      std::span<const std::uint8_t> data) {
    if (lost()) return unexpected(lost_error());
    return streams_.write(id, data);
}

support::Expected<void, stream::StreamError> Connection::finish(stream::StreamId id) {
    if (lost()) return unexpected(lost_error());
    return streams_.finish(id);
}

support::Expected<void, stream::StreamError> Connection::reset(stream::StreamId id, std::uint64_t code) {
    if (lost()) return unexpected(lost_error());
    return streams_.reset(id, code);
}

support::Expected<stream::SendState, stream::StreamError> Connection::send_state(stream::StreamId id) const {
    if (lost()) return unexpected(lost_error());
    return streams_.send_state(id);
}

support::Expected<stream::ReadResult, stream::StreamError> Connection::read(stream::StreamId id,
                                                                            std::span<std::uint8_t> buf) {
    if (lost()) return unexpected(lost_error());
    return streams_.read(id, buf);
}

support::Expected<stream::ReadResult, stream::StreamError> Connection::read(stream::StreamId id, std::string& out,
                                                                            std::size_t max) {
    if (lost()) return unexpected(lost_error());
    return streams_.read(id, out, max);
}

support::Expected<bool, stream::StreamError> Connection::read_to_end(stream::StreamId id,
                                                                     std::vector<std::uint8_t>& out,
                                                                     std::size_t limit) {
    if (lost()) return unexpected(lost_error());
    return streams_.read_to_end(id, out, limit);
}

support::Expected<void, stream::StreamError> Connection::stop(stream::StreamId id, std::uint64_t code) {
    if (lost()) return unexpected(lost_error());
    return streams_.stop(id, code);
}

void Connection::release_send(stream::StreamId id) {
    // Dropping a handle cannot report an error, and after the loss there is nobody to tell, so it
    // is simply skipped.
    if (!lost()) streams_.release_send(id);
}

void Connection::release_recv(stream::StreamId id) {
    if (!lost()) streams_.release_recv(id);
}

// ---- datagrams ----

support::Expected<void, stream::DatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
    using K = stream::DatagramError::Kind;
    if (lost()) return unexpected(stream::DatagramError{K::connection_lost});
    if (!peer_params_ || !peer_params_->max_datagram_frame_size)
        return unexpected(stream::DatagramError{K::unsupported_by_peer});
    const std::size_t buffer = cfg_.settings.datagram_send_buffer;
    if (buffer == 0) return unexpected(stream::DatagramError{K::disabled});
    // The datagram must fit a packet on the paths in use as well as the buffer. The second
    // condition also ensures that the loop below ends with enough room.
    if (data.size() > Impl::max_datagram_payload(*this) || data.size() > buffer)
        return unexpected(stream::DatagramError{K::too_large});
    // A full buffer drops the oldest datagrams: the newest are worth more to their users.
    while (!datagrams_out_.empty() && datagrams_out_bytes_ + data.size() > buffer) {
        // With a buffer of 1000 bytes holding 400 and 500, a new datagram of 300 pushes out the
        // first: 500 + 300 fits.
        datagrams_out_bytes_ -= datagrams_out_.front().size();
        datagrams_out_.pop_front();
    }
    datagrams_out_.push_back_slot().assign(data.begin(), data.end());
    datagrams_out_bytes_ += data.size();
    return {};
}

std::optional<std::vector<std::uint8_t>> Connection::read_datagram() {
    if (datagrams_in_.empty()) {
        // Asks on_datagram_frame for an event when the next datagram arrives.
        want_datagram_ = true;
        return std::nullopt;
    }
    std::vector<std::uint8_t> d = std::move(datagrams_in_.front());
    datagrams_in_.pop_front();
    datagrams_in_bytes_ -= d.size();
    return d;
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    if (lost() || cfg_.settings.datagram_send_buffer == 0) return std::nullopt;
    const std::size_t n = Impl::max_datagram_payload(*this);
    if (n == 0) return std::nullopt;
    return std::min(n, cfg_.settings.datagram_send_buffer);
}

void Connection::set_tracer(Tracer* t) {
    tracer_ = t;
    if (tracer_) tracer_->on_local_parameters(Impl::local_params(*this));
}

std::optional<EndpointEvent> Connection::poll_endpoint_event() {
    if (endpoint_events_.empty()) return std::nullopt;
    EndpointEvent e = endpoint_events_.front();
    endpoint_events_.pop_front();
    return e;
}

void Connection::close(Instant now, std::uint64_t code, std::string_view reason) {
    // A connection already closing keeps its first reason. Inside Initial and Handshake packets
    // build_packet replaces code and reason by a neutral transport error.
    if (close_ || state_ == State::draining || state_ == State::drained) return;
    Impl::begin_close(*this, now, CloseInfo{true, code, 0, std::string(reason)},
                      ConnectionError{ConnectionError::Kind::locally_closed, code, 0, std::string(reason)});
}

void Connection::on_network_change(Instant now, const NetworkChangeHint* hint) {
    if (state_ != State::established) return;
    failed_paths_.clear();  // a path that failed may work on the new network
    std::vector<PathState*> failing;
    // The survivors are counted before anything is abandoned, because what happens to a failing
    // path depends on whether a surviving one is left.
    std::size_t surviving = 0;
    for (auto& p : paths_) {
        if (p->life == PathState::Life::abandoned) continue;
        if (hint && hint->can_survive(p->remote, p->local_ip))
            surviving += p->usable();
        else
            failing.push_back(p.get());
    }
    // The pointers stay good in this loop: abandon_path marks an entry and sets the time of its
    // removal, but does not take it out of the table.
    for (PathState* p : failing) {
        if (surviving > 0 && multipath_) {
            Impl::abandon_path(*this, now, *p, AbandonReason::network_change, wire::error::path_unstable_or_poor);
            continue;
        }
        // No path to fall back on: validated again, its estimates starting over. Bytes in flight stay
        // counted, since their acknowledgements or losses are still to come.
        p->reset_estimates(now, cfg_.settings);
        // A path that was still being validated keeps that purpose, so that failure abandons it as
        // a new path. An open one stays usable while it is checked.
        Impl::start_validation(*this, now, *p,
                               p->life == PathState::Life::validating ? PathState::Probe::new_path
                                                                      : PathState::Probe::network_change);
    }
}

std::optional<ObservedAddress> Connection::read_observed_address() {
    if (observed_in_.empty()) {
        want_observed_ = true;
        return std::nullopt;
    }
    ObservedAddress a = observed_in_.front();
    observed_in_.pop_front();
    // Asks for an event already when the last report is taken, so a reader need not make one more
    // empty read.
    if (observed_in_.empty()) want_observed_ = true;
    return a;
}

void Connection::script_observed_address(Instant now, std::optional<wire::SocketAddrV6> address,
                                         bool unrequested) {
    observation_.scripted = std::move(address);
    observation_.unrequested = unrequested;
    Impl::queue_observation(*this, now);
}

bool Connection::initiate_key_update(Instant now) {
    // A second update must not start until the peer has acknowledged a packet in the current
    // phase; otherwise the single phase bit could no longer tell the two apart.
    if (!handshake_confirmed_ || state_ != State::established || !one_rtt_.phase_acked || !one_rtt_.seal)
        return false;
    // Waits until the peer has had time to drop the keys of the phase before. The first update has
    // no earlier phase to wait for.
    if (key_updates_ > 0 && now < one_rtt_.phase_acked_at + 3 * Impl::pto_interval(*this)) return false;
    if (!Impl::rotate_keys(*this, now)) {
        key_error_ = true;
        return false;
    }
    return true;
}

// Asks the session while it exists and the copies made by release_tls afterwards, so the answer
// does not depend on how far the handshake has come.
std::span<const std::uint8_t> Connection::alpn() const { return tls_ ? tls_->alpn() : agreed_alpn_; }

std::string_view Connection::server_name() const { return tls_ ? tls_->server_name() : agreed_server_name_; }

std::optional<Duration> Connection::rtt() const {
    if (!paths_[0]->rtt.has_sample()) return std::nullopt;
    return paths_[0]->rtt.smoothed();
}

std::optional<PathStats> Connection::path_stats(wire::PathId id) const {
    const PathState* p = Impl::find_path(*this, id);
    if (!p) return std::nullopt;
    return p->snapshot();
}

ConnectionStats Connection::stats() const {
    ConnectionStats s = stats_;
    s.path = paths_[0]->snapshot();
    return s;
}

// ---- multipath ----

bool Connection::multipath_negotiated() const { return multipath_; }

bool Connection::path_validation_pending() const {
    for (const auto& p : paths_)
        if (p->challenge) return true;
    return false;
}

support::Expected<wire::PathId, OpenPathError> Connection::open_path_ensure(Instant now, NetworkPath np,
                                                                            PathStatus status) {
    if (!multipath_ || lost()) return unexpected(OpenPathError::not_negotiated);
    if (side_ == Side::server) return unexpected(OpenPathError::server_side);
    // Addresses are IPv6 by construction, IPv4 arriving IPv4-mapped.
    const bool multicast =
        np.remote.ip[0] == 0xff || (np.remote.is_v4_mapped() && (np.remote.v4()[0] & 0xf0) == 0xe0);
    if (np.remote.port == 0 || np.remote.is_unspecified() || multicast)
        return unexpected(OpenPathError::invalid_remote);
    // Asking again for an address that already has a path returns that path, open or still being
    // validated. Without a local address in the request, any local address matches.
    for (const auto& p : paths_)
        if (p->life != PathState::Life::abandoned && p->remote == np.remote &&
            (!np.local_ip || p->local_ip == np.local_ip))
            return p->id;
    for (const auto& f : failed_paths_)
        if (f.remote == np.remote && (!np.local_ip || f.local_ip == np.local_ip))
            return unexpected(OpenPathError::validation_failed);
    // Until the handshake is confirmed the peer has issued no CIDs for other path ids.
    if (!handshake_confirmed_) return unexpected(OpenPathError::no_cid_at_peer);
    // The id is used up only further down, after the last check, so a refused attempt can be
    // repeated with the same id.
    const wire::PathId id = next_path_id_;
    if (id == 0 || id > std::min(local_max_path_id_, peer_max_path_id_)) {
        // The hint is sent only if the peer's limit is the obstacle. If it is our own, the peer
        // cannot help.
        if (id > peer_max_path_id_) paths_blocked_pending_ = peer_max_path_id_;
        return unexpected(OpenPathError::path_id_limit);
    }
    if (!cids_.has_peer_cids(id)) {
        // The peer allows the id but has not supplied a CID for it, or it has not arrived yet. The
        // frame asks for one and the caller may try again.
        path_cids_blocked_pending_ = id;
        return unexpected(OpenPathError::no_cid_at_peer);
    }
    ++next_path_id_;
    PathState& p = Impl::add_path(*this, id, np);
    p.status = status;
    // The peer learns our status only when it is not the default.
    if (status != PathStatus::available) {
        p.status_seq = 1;
        p.status_pending = true;
    }
    Impl::start_validation(*this, now, p, PathState::Probe::new_path);
    return id;
}

support::Expected<void, ClosePathError> Connection::close_path(Instant now, wire::PathId id) {
    if (!multipath_) return unexpected(ClosePathError::not_negotiated);
    PathState* p = Impl::find_path(*this, id);
    if (!p || p->life == PathState::Life::abandoned || lost()) return unexpected(ClosePathError::already_closed);
    // The last open path can only go with the connection, by close(). A path that is still being
    // validated is not usable yet and may be closed.
    if (p->usable() && Impl::open_paths(*this) <= 1) return unexpected(ClosePathError::last_open_path);
    Impl::abandon_path(*this, now, *p, AbandonReason::local, wire::error::application_abandon_path);
    return {};
}

std::optional<NetworkPath> Connection::network_path(wire::PathId id) const {
    const PathState* p = Impl::find_path(*this, id);
    if (!p) return std::nullopt;
    return NetworkPath{p->remote, p->local_ip};
}

std::optional<PathStatus> Connection::path_status(wire::PathId id) const {
    const PathState* p = Impl::find_path(*this, id);
    if (!p || p->life == PathState::Life::abandoned) return std::nullopt;
    return p->status;
}

support::Expected<PathStatus, ClosePathError> Connection::set_path_status(wire::PathId id, PathStatus status) {
    PathState* p = Impl::find_path(*this, id);
    if (!p || p->life == PathState::Life::abandoned || lost()) return unexpected(ClosePathError::already_closed);
    const PathStatus before = p->status;
    if (before != status) {
        p->status = status;
        if (multipath_) {
            // The peer orders status frames by this number, so each change needs a higher one.
            // Setting the same status again sends nothing.
            ++p->status_seq;
            p->status_pending = true;
        }
    }
    return before;
}

bool Connection::set_path_idle_timeout(wire::PathId id, std::optional<Duration> timeout) {
    PathState* p = Impl::find_path(*this, id);
    if (!p) return false;
    // No value returns the path to the general setting, and zero switches the idle rule off for
    // it.
    p->idle_timeout = timeout;
    return true;
}

bool Connection::ping_path(wire::PathId id) {
    PathState* p = Impl::find_path(*this, id);
    if (!p || p->life == PathState::Life::abandoned || lost()) return false;
    // The PING goes on this path itself, unlike the connection's keep-alive, which may take
    // whichever path carries data.
    p->ping_pending = true;
    return true;
}

}  // namespace quic::conn

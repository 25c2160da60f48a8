// One QUIC connection as a sans-I/O state machine: datagrams and timeouts go in with `now`, datagrams
// and events come out. It owns the TLS session, packet protection, packet-number spaces, CRYPTO
// streams, connection IDs and the path table (path 0 is the handshake path).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quic/conn/cids.hpp"
#include "quic/conn/crypto_stream.hpp"
#include "quic/conn/error.hpp"
#include "quic/conn/nat_traversal.hpp"
#include "quic/conn/path.hpp"
#include "quic/conn/settings.hpp"
#include "quic/conn/token_store.hpp"
#include "quic/crypto/keys.hpp"
#include "quic/crypto/secrets.hpp"
#include "quic/stream/stream_set.hpp"
#include "quic/stream/streams.hpp"
#include "quic/tls/session.hpp"
#include "quic/types.hpp"
#include "quic/wire/address.hpp"
#include "quic/wire/frame.hpp"
#include "quic/wire/transport_params.hpp"

namespace quic::conn {

struct TlsEvents;

struct RecvMeta {
    wire::SocketAddrV6 remote;
    std::optional<IpAddr> local_ip;
    std::uint8_t ecn = 0;
};

// The driver's send buffer, allocated once and reused for every transmit.
class TxBuffer {
public:
    explicit TxBuffer(std::size_t capacity = 64 * 1500) : data_(capacity) {}
    std::span<std::uint8_t> space() { return data_; }
    std::span<const std::uint8_t> contents(std::size_t n) const { return {data_.data(), n}; }

private:
    std::vector<std::uint8_t> data_;
};

struct Transmit {
    wire::SocketAddrV6 destination;
    std::optional<IpAddr> source_ip;
    std::uint8_t ecn = 0;
    std::size_t size = 0;                     // bytes at the start of the TxBuffer
    std::optional<std::size_t> segment_size;  // set when `size` holds several datagrams of this size
};

enum class SpaceId : std::uint8_t { initial = 0, handshake = 1, application = 2 };
const char* to_string(SpaceId s);

enum class State : std::uint8_t { handshaking, established, closing, draining, drained };
const char* to_string(State s);

struct HandshakeCompleted {};
struct HandshakeConfirmed {};
struct ConnectionLost {
    ConnectionError error;
};
// A report of our address arrived (address discovery, receive role); read it with
// read_observed_address. Raised once per empty-to-non-empty change of the queue.
struct ObservedAddressReceived {};
// Path events wait; read them with poll_path_event. Raised once per empty-to-non-empty change.
struct PathEventsReady {};
// NAT-traversal events wait; read them with poll_nat_event. Raised once per empty-to-non-empty change.
struct NatEventsReady {};
using Event = std::variant<HandshakeCompleted, HandshakeConfirmed, ConnectionLost, stream::StreamOpened,
                           stream::StreamAvailable, stream::StreamReadable, stream::StreamWritable,
                           stream::StreamStopped, stream::StreamFinished, stream::DatagramReceived,
                           ObservedAddressReceived, PathEventsReady, NatEventsReady>;

// ---- Multipath ----
// Both ends of a path: the peer's address, and our local IP (none: whatever the socket picks).
// IPv4 addresses are kept IPv4-mapped.
struct NetworkPath {
    wire::SocketAddrV6 remote;
    std::optional<IpAddr> local_ip;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};


struct PathEstablished {
    wire::PathId id = 0;
};
struct PathAbandoned {
    wire::PathId id = 0;
    AbandonReason reason = AbandonReason::local;
    std::uint64_t code = 0;  // the peer's error code, for AbandonReason::peer
};
// The path's state is gone, 3 PTO after it was abandoned; its final counters.
struct PathDiscarded {
    wire::PathId id = 0;
    PathStats stats;
};
struct PathRemoteStatus {
    wire::PathId id = 0;
    PathStatus status = PathStatus::available;
};
struct PathObservedAddress {
    wire::PathId id = 0;
    wire::SocketAddrV6 address;
};
// Events were dropped because nobody read them: at most 64 wait.
struct PathLagged {
    std::uint64_t missed = 0;
};
using PathEvent = std::variant<PathEstablished, PathAbandoned, PathDiscarded, PathRemoteStatus,
                               PathObservedAddress, PathLagged>;

// The address the peer sees our packets come from, as it reported it.
struct ObservedAddress {
    std::uint64_t sequence = 0;
    wire::SocketAddrV6 address;
};

// For the endpoint's routing table. `peer_reset_token`: a stateless-reset token the peer gave us; a
// datagram ending in it belongs to this connection whatever its DCID.
struct EndpointEvent {
    enum class Kind : std::uint8_t { new_cid, retire_cid, drained, peer_reset_token };
    Kind kind = Kind::drained;
    wire::ConnectionId cid;
    wire::ResetToken token{};
};

// The endpoint's side of CID management: fresh local CIDs and their stateless-reset tokens.
class CidSource {
public:
    virtual ~CidSource() = default;
    virtual wire::ConnectionId new_cid() = 0;
    virtual wire::ResetToken reset_token(const wire::ConnectionId& cid) = 0;
};

// What the application knows after a network change: whether a path between `remote` and our
// `local_ip` (none: any) can still work.
class NetworkChangeHint {
public:
    virtual ~NetworkChangeHint() = default;
    virtual bool can_survive(const wire::SocketAddrV6& remote, const std::optional<IpAddr>& local_ip) const = 0;
};

// Observation hooks for tests and logging; every method has an empty default.
class Tracer {
public:
    virtual ~Tracer() = default;
    virtual void on_packet_sent(SpaceId, wire::PathId, std::uint64_t /*pn*/, std::size_t /*bytes*/,
                                bool /*eliciting*/) {}
    virtual void on_packet_received(SpaceId, wire::PathId, std::uint64_t /*pn*/, std::size_t /*bytes*/) {}
    virtual void on_packet_lost(SpaceId, wire::PathId, std::uint64_t /*pn*/) {}
    virtual void on_state(State) {}
    // Frames as they are written into a packet and as they are decoded from one.
    virtual void on_frame_sent(SpaceId, wire::PathId, const wire::Frame&) {}
    virtual void on_frame_received(SpaceId, wire::PathId, const wire::Frame&) {}
    // The transport parameters this connection sends.
    virtual void on_local_parameters(const wire::TransportParameters&) {}
    virtual void on_mtu_changed(wire::PathId, std::size_t /*mtu*/) {}
};

struct FrameStats {
    std::uint64_t ack = 0, crypto = 0, ping = 0, padding = 0, handshake_done = 0, new_connection_id = 0,
                  retire_connection_id = 0, connection_close = 0, path_challenge = 0, path_response = 0,
                  stream = 0, datagram = 0, other = 0, reset_stream = 0, stop_sending = 0, new_token = 0,
                  max_data = 0, max_stream_data = 0, max_streams = 0, data_blocked = 0,
                  stream_data_blocked = 0, streams_blocked = 0;
};

struct ConnectionStats {
    UdpStats udp_tx, udp_rx;
    FrameStats frame_tx, frame_rx;
    PathStats path;  // path 0
    std::uint64_t zero_rtt_dropped = 0;  // 0-RTT packets received and refused
};

struct ConnectionConfig {
    std::shared_ptr<const tls::CryptoConfig> crypto;
    TransportSettings settings;
    wire::SocketAddrV6 remote;
    std::optional<IpAddr> local_ip;
    std::string server_name;      // client: the name the TLS verifier checks
    std::uint64_t stable_id = 0;  // a counter of the endpoint, never reused
    crypto::RandomSource* random = nullptr;
    CidSource* cids = nullptr;
    // Client: NEW_TOKEN tokens go here, under the server name; `initial_token` goes in our Initials.
    std::shared_ptr<TokenStore> token_store;
    std::vector<std::uint8_t> initial_token;
    // Server: the client proved its address with a token; after a Retry, the DCID of the client's
    // very first Initial (the Initial handed to accept then carries the Retry's SCID as its DCID).
    bool address_validated = false;
    std::optional<wire::ConnectionId> original_dcid_before_retry;
    // Server: a token for the client's next connections, sent in NEW_TOKEN once the handshake is confirmed.
    std::vector<std::uint8_t> new_token;
};

class Connection {
public:
    // A client connection; its first Initial goes out at the first poll_transmit.
    static support::Expected<std::unique_ptr<Connection>, TransportError> connect(Instant now,
                                                                                  ConnectionConfig cfg);
    // A server connection for a client Initial with `original_dcid` and `client_scid`; `local_cid` is
    // the server's chosen connection ID. The Initial itself is then handed to on_datagram.
    static support::Expected<std::unique_ptr<Connection>, TransportError> accept(
        Instant now, ConnectionConfig cfg, const wire::ConnectionId& original_dcid,
        const wire::ConnectionId& client_scid, const wire::ConnectionId& local_cid);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A received datagram, possibly several coalesced packets. Decrypted in place.
    void on_datagram(Instant now, const RecvMeta& meta, std::span<std::uint8_t> datagram);
    // The next datagram to send, written to `buf`.
    std::optional<Transmit> poll_transmit(Instant now, TxBuffer& buf, std::size_t max_segments = 1);
    std::optional<Instant> next_timeout() const;
    void on_timeout(Instant now);
    // Whether poll_transmit may have a datagram to send before next_timeout(): frames queued (stream
    // data, control frames, probes, a path challenge), a PMTU search step, a close to send, or the
    // end of the connection to notice. False means a driver may leave the connection alone until
    // next_timeout() or a further change. Errs towards true: congestion control and pacing may still
    // hold everything back.
    bool wants_transmit() const;
    // Streams open or not yet released, either direction.
    std::size_t stream_count() const { return streams_.stream_count(); }
    // The longest we hold an ACK back (our advertised max_ack_delay).
    Duration max_ack_delay() const { return cfg_.settings.max_ack_delay; }
    std::optional<Event> poll_event();
    std::optional<EndpointEvent> poll_endpoint_event();

    // Application close; a second call does nothing.
    void close(Instant now, std::uint64_t code, std::string_view reason);
    // Sends a PING in the next 1-RTT packet (liveness checks, keep-alive).
    void ping() { ping_pending_ = true; }
    // The network changed. A path the hint does not expect to survive (every path without a hint) is
    // abandoned (network_change) while another path is open; the last one is validated again with
    // PATH_CHALLENGE, its congestion window and RTT estimate starting over. If that validation fails
    // the path is abandoned too (with multipath), or simply stops being probed.
    void on_network_change(Instant now, const NetworkChangeHint* hint);
    // A PATH_CHALLENGE of ours waits for its PATH_RESPONSE, on any path.
    bool path_validation_pending() const;

    // ---- Multipath ----
    // Both sides sent initial_max_path_id; known once the handshake is complete.
    bool multipath_negotiated() const;
    // The path to `path`: the existing one when an open or validating path has this network path,
    // else a new path (client only) that is validated before it carries data (PathEstablished, or
    // PathAbandoned{validation_failed}). Errors are listed with OpenPathError; before the handshake
    // is confirmed a new path gets no_cid_at_peer. A network path whose validation failed is refused
    // with validation_failed until on_network_change.
    support::Expected<wire::PathId, OpenPathError> open_path_ensure(Instant now, NetworkPath path,
                                                                    PathStatus status);
    // Abandons a path: PATH_ABANDON (APPLICATION_ABANDON_PATH) goes on another path.
    support::Expected<void, ClosePathError> close_path(Instant now, wire::PathId id);
    // Open and validating paths, by id.
    std::vector<wire::PathId> path_ids() const;
    std::optional<NetworkPath> network_path(wire::PathId id) const;
    std::optional<PathStatus> path_status(wire::PathId id) const;
    // Our status for the path (sent to the peer when it changes); the previous one, or `already_closed`.
    support::Expected<PathStatus, ClosePathError> set_path_status(wire::PathId id, PathStatus status);
    // The per-path idle rule for one path (none: the connection's default). False for an unknown path.
    bool set_path_idle_timeout(wire::PathId id, std::optional<Duration> timeout);
    // A PING on that very path with the next transmit. False for an unknown or closed path.
    bool ping_path(wire::PathId id);
    // The oldest path event; at most 64 wait, and PathLagged tells how many older ones were dropped.
    std::optional<PathEvent> poll_path_event();

    // ---- NAT traversal (see quic/conn/nat_traversal.hpp) ----
    // Every call fails with `closed` once the connection is lost and `not_negotiated` while the
    // extension is off (which includes the time before the peer's transport parameters).
    // Client: the server's advertised addresses, sorted, each once (server: wrong_side).
    support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> nat_remote_candidates() const;
    // Our candidates, sorted. A server advertises them (ADD_ADDRESS, REMOVE_ADDRESS); a client pairs
    // them with the server's in its rounds. Adding one past the limit: too_many_addresses; adding a
    // candidate twice or removing an unknown one does nothing.
    support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> nat_local_candidates() const;
    support::Expected<void, NatTraversalError> add_nat_local(const wire::SocketAddrV6& address);
    support::Expected<void, NatTraversalError> remove_nat_local(const wire::SocketAddrV6& address);
    // Client: a new round. Each server address is paired with each local candidate of its family (up
    // to the server's limit) in a REACH_OUT, and gets a backup path; the server sends each of our
    // addresses a few small packets that open its NAT. Returns the server addresses with a path
    // (sorted); not_enough_addresses without a pair, no_path_established{last refusal} when every
    // path was refused, wrong_side on a server.
    support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> start_nat_round(Instant now);
    // The oldest NAT-traversal event; at most 64 wait, and NatLagged tells how many were dropped.
    std::optional<NatEvent> poll_nat_event();
    // For tests: sends `f` (ADD_ADDRESS, REMOVE_ADDRESS or REACH_OUT) whatever was negotiated and
    // whichever side we are, to test the peer's refusal.
    void script_nat_frame(wire::Frame f);

    // ---- Streams: results, events and lifetime are explained in quic/stream/streams.hpp ----
    // A new stream of ours; `blocked` while the peer's stream limit is reached, which includes the
    // time before its transport parameters arrive (StreamAvailable follows when it rises);
    // `connection_lost` once closed. Its data waits for the handshake to complete.
    support::Expected<stream::StreamId, stream::StreamError> open(stream::Dir dir);
    support::Expected<stream::StreamId, stream::StreamError> open_bi() { return open(stream::Dir::bi); }
    support::Expected<stream::StreamId, stream::StreamError> open_uni() { return open(stream::Dir::uni); }
    // The next stream the peer opened, oldest first; nullopt when none waits (StreamOpened follows).
    std::optional<stream::StreamId> accept(stream::Dir dir);
    std::optional<stream::StreamId> accept_bi() { return accept(stream::Dir::bi); }
    std::optional<stream::StreamId> accept_uni() { return accept(stream::Dir::uni); }

    // Takes the first n >= 1 bytes of `data` (n may be less than its size); `blocked` when flow
    // control or the send window leave no room; `stopped_by_peer`, `closed_stream` after finish or
    // reset, `connection_lost`.
    support::Expected<std::size_t, stream::StreamError> write(stream::StreamId id,
                                                              std::span<const std::uint8_t> data);
    // Ends the send half after the bytes written so far. Errors as for write (never blocked).
    support::Expected<void, stream::StreamError> finish(stream::StreamId id);
    // Abandons the send half: RESET_STREAM with `code`; unsent and lost bytes are never sent.
    support::Expected<void, stream::StreamError> reset(stream::StreamId id, std::uint64_t code);
    support::Expected<stream::SendState, stream::StreamError> send_state(stream::StreamId id) const;

    // Copies up to buf.size() (>= 1) bytes in order. `blocked` when nothing is readable yet,
    // `reset_by_peer` (nothing more can be read), `closed_stream`, `connection_lost`. A failing read
    // consumes nothing.
    support::Expected<stream::ReadResult, stream::StreamError> read(stream::StreamId id,
                                                                    std::span<std::uint8_t> buf);
    // As read, appending at most `max` bytes to `out`; the string grows by the bytes copied only.
    support::Expected<stream::ReadResult, stream::StreamError> read(stream::StreamId id, std::string& out,
                                                                    std::size_t max);
    // Appends every readable byte to `out` (possibly none); true once the end is reached, false while
    // more is to come (wait for StreamReadable). `too_long`, with nothing appended, when `out` would
    // grow past `limit`, known as soon as the peer's FIN says so. Other errors as for read.
    support::Expected<bool, stream::StreamError> read_to_end(stream::StreamId id, std::vector<std::uint8_t>& out,
                                                             std::size_t limit);
    // Discards unread and future data and asks the peer to stop (STOP_SENDING with `code`).
    support::Expected<void, stream::StreamError> stop(stream::StreamId id, std::uint64_t code);
    // The application drops its handle of a half: an unfinished send half is finished, an unread
    // receive half is stopped with code 0. Unknown or already released halves are ignored.
    void release_send(stream::StreamId id);
    void release_recv(stream::StreamId id);

    // ---- Datagrams (RFC 9221) ----
    // Queues one datagram; when the send buffer is full the oldest queued datagrams are dropped.
    support::Expected<void, stream::DatagramError> send_datagram(std::span<const std::uint8_t> data);
    // The oldest received datagram; nullopt when none waits (DatagramReceived follows).
    std::optional<std::vector<std::uint8_t>> read_datagram();
    // The largest datagram send_datagram takes now: limited by the peer's max_datagram_frame_size and
    // the path MTU. nullopt when the peer accepts none, before its transport parameters, or disabled.
    std::optional<std::size_t> max_datagram_size() const;
    // ---- Address discovery ----
    // Receive role: the oldest report not yet read, in arrival order. A report whose sequence number
    // is not above every earlier one is dropped on arrival, so each address change shows up once; at
    // most 64 wait, the oldest going first. nullopt when none waits (ObservedAddressReceived follows);
    // reports that arrived before the connection was lost stay readable.
    std::optional<ObservedAddress> read_observed_address();
    // Provide role, for tests: report `address` instead of the address packets come from (nullopt:
    // the real one again). A change is reported like a remote-address change. `unrequested` sends
    // it even to a peer that did not ask for reports, to test the peer's refusal.
    void script_observed_address(Instant now, std::optional<wire::SocketAddrV6> address,
                                 bool unrequested = false);

    // Starts a 1-RTT key update; false while not allowed: handshake unconfirmed, the previous update
    // not yet acknowledged, or acknowledged less than 3 PTO ago (the peer may still lack the next
    // keys, RFC 9001 §6.5).
    bool initiate_key_update(Instant now);

    Side side() const { return side_; }
    State state() const { return state_; }
    bool is_handshake_complete() const { return handshake_complete_; }
    bool is_handshake_confirmed() const { return handshake_confirmed_; }
    std::uint64_t stable_id() const { return cfg_.stable_id; }
    std::span<const std::uint8_t> alpn() const;
    std::string_view server_name() const;
    const tls::PeerIdentity& peer_identity() const { return peer_identity_; }
    const std::optional<ConnectionError>& close_reason() const { return close_reason_; }
    const std::optional<wire::TransportParameters>& peer_transport_parameters() const { return peer_params_; }
    std::optional<Duration> rtt() const;
    ConnectionStats stats() const;
    // Counters of one path of the path table; nullopt for an unknown path id.
    std::optional<PathStats> path_stats(wire::PathId id) const;
    // The counters of every path the connection had, by path id: the live ones now, the discarded
    // ones as they were when they went (the newest 64).
    std::vector<std::pair<wire::PathId, PathStats>> final_path_stats() const;
    std::uint64_t key_phase_count() const { return key_updates_; }
    const wire::SocketAddrV6& remote_address() const { return paths_[0]->remote; }
    // Also reports the local transport parameters to the new tracer.
    void set_tracer(Tracer* t);

    struct Impl;

private:
    friend struct Impl;
    friend struct TlsEvents;
    Connection(Side side, ConnectionConfig cfg);
    bool lost() const;
    // Server, NAT traversal: the next due probe of a round, sent on path 0 (`p0`) with `interval`
    // before the next one to the same address.
    std::optional<Transmit> send_nat_probe(Instant now, TxBuffer& buf, PathState* p0, Duration interval);

    struct LevelKeys {
        crypto::DirectionalKeys seal, open;
    };

    struct OneRttKeys {
        crypto::CipherSuite suite;
        crypto::Secret seal_secret, open_secret;  // current generation
        std::unique_ptr<crypto::PacketKey> seal, open, open_prev, open_next;
        std::unique_ptr<crypto::HeaderKey> seal_hp, open_hp;
        bool phase = false;
        bool phase_acked = true;             // a packet of the current phase was acknowledged
        Instant phase_acked_at{};            // when that acknowledgment arrived
        std::optional<Instant> discard_prev_at;
    };

    struct CloseInfo {
        bool application = false;
        std::uint64_t code = 0;
        std::uint64_t frame_type = 0;
        std::string reason;
    };

    Side side_;
    ConnectionConfig cfg_;
    State state_ = State::handshaking;
    // The TLS session lives until the handshake is confirmed; then only what it agreed stays.
    std::unique_ptr<tls::Session> tls_;
    std::unique_ptr<TlsEvents> tls_events_;
    std::vector<std::uint8_t> agreed_alpn_;
    std::string agreed_server_name_;

    std::array<Space, 2> spaces_;  // Initial and Handshake; 1-RTT lives in each path
    std::array<LevelKeys, 2> level_keys_;
    OneRttKeys one_rtt_;
    std::array<CryptoSendStream, 3> crypto_send_;
    std::array<CryptoRecvStream, 3> crypto_recv_;
    std::vector<std::unique_ptr<PathState>> paths_;  // [0] is path 0 and stays; others go when discarded

    wire::ConnectionId original_dcid_;  // the client's first DCID
    wire::ConnectionId initial_scid_;   // our SCID in long headers
    wire::ConnectionId peer_initial_scid_;
    std::optional<wire::ConnectionId> retry_scid_;
    std::vector<std::uint8_t> initial_token_;  // from a Retry or a stored NEW_TOKEN
    bool new_token_pending_ = false;           // server: NEW_TOKEN to send
    bool received_any_ = false;            // any packet from the server processed (client)
    bool authenticated_ = false;           // a packet of the current datagram authenticated
    bool received_initial_ = false;

    CidTable cids_;
    // Multipath: negotiated; the largest path id each side allows (ours grows as paths go); path ids
    // used so far; MAX_PATH_ID and the BLOCKED frames to send; path events not yet read.
    bool multipath_ = false;
    wire::PathId local_max_path_id_ = 0;
    wire::PathId peer_max_path_id_ = 0;
    wire::PathId next_path_id_ = 1;  // the next path id a client opens
    std::vector<wire::PathId> retired_path_ids_;  // discarded: never used again
    bool max_path_id_pending_ = false;
    std::optional<wire::PathId> paths_blocked_pending_;
    std::optional<wire::PathId> path_cids_blocked_pending_;
    std::vector<std::pair<wire::PathId, PathStats>> discarded_stats_;
    stream::Ring<PathEvent> path_events_;
    std::uint64_t path_events_missed_ = 0;
    bool want_path_events_ = true;
    // Network paths whose validation failed: open_path_ensure refuses them until the network changes.
    std::vector<NetworkPath> failed_paths_;
    NatTraversal nat_;
    bool handshake_done_pending_ = false;
    bool ping_pending_ = false;

    // Address discovery, provide role: the report last sent (resent as is when lost), whether a new
    // one is due, and when the once-per-RTT limit lets it go.
    struct Observation {
        std::optional<wire::SocketAddrV6> scripted;
        bool unrequested = false;
        std::optional<wire::SocketAddrV6> sent_address;
        std::uint64_t next_seq = 0;
        bool send_new = false;
        bool resend = false;
        std::optional<Instant> last_sent;
        std::optional<Instant> wait_until;
    } observation_;
    // Receive role: reports not yet read, and the highest sequence number seen.
    stream::Ring<ObservedAddress> observed_in_;
    std::optional<std::uint64_t> observed_highest_;
    bool want_observed_ = true;

    std::optional<wire::TransportParameters> peer_params_;
    tls::PeerIdentity peer_identity_;
    bool handshake_complete_ = false;
    bool handshake_confirmed_ = false;
    bool handshake_acked_ = false;  // an ACK arrived in the Handshake space
    bool key_error_ = false;        // OpenSSL refused to build a key
    bool keys_changed_ = false;

    std::optional<CloseInfo> close_;
    bool close_pending_ = false;
    std::uint64_t close_responses_ = 0;
    std::optional<Instant> close_deadline_;
    std::optional<ConnectionError> close_reason_;

    Instant idle_start_{};
    Instant last_activity_{};
    bool eliciting_sent_since_rx_ = false;
    std::uint64_t key_updates_ = 0;

    struct Pending {
        std::vector<std::uint8_t> bytes;
        RecvMeta meta;
    };
    std::vector<Pending> undecryptable_;  // packets that arrived before their keys

    stream::StreamSet streams_;
    // Datagrams: queued to send (bytes held), received and not yet read.
    stream::Ring<std::vector<std::uint8_t>> datagrams_out_;
    std::size_t datagrams_out_bytes_ = 0;
    stream::Ring<std::vector<std::uint8_t>> datagrams_in_;
    std::size_t datagrams_in_bytes_ = 0;
    bool want_datagram_ = false;
    std::optional<Instant> pacing_until_;  // data waits for the pacer
    Instant last_sent_eliciting_{};

    stream::Ring<Event> events_;
    std::deque<EndpointEvent> endpoint_events_;
    ConnectionStats stats_;
    Tracer* tracer_ = nullptr;
};

}  // namespace quic::conn

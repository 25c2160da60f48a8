// NAT traversal: the server advertises addresses it can be reached at (ADD_ADDRESS, REMOVE_ADDRESS);
// the client pairs them with its own and, in numbered rounds, asks the server to reach out to each
// of its addresses (REACH_OUT) while it opens a path to each server address. The server's few small
// packets open its NAT towards the client; the client's repeated PATH_CHALLENGE then gets through.
// Active only when both sides sent the nat_traversal parameter and multipath is negotiated.
//
// This file holds the extension's own state; the connection feeds it frames, sends what it queues
// and opens the paths of a round.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/conn/path.hpp"
#include "quic/recovery/sent_packets.hpp"
#include "quic/types.hpp"
#include "quic/wire/address.hpp"
#include "quic/wire/frame.hpp"
#include "support/expected.hpp"

namespace quic::conn {

struct NatTraversalError {
    enum class Kind : std::uint8_t {
        no_path_established,   // every path of the round was refused (cause); worth a retry
        not_enough_addresses,  // no pair of a server address and a local one of its family; worth a retry
        too_many_addresses,    // the local set is at the limit
        wrong_side,            // only a client starts rounds or has remote candidates
        not_negotiated,        // the extension is off on this connection
        closed,                // the connection is closed
    };
    Kind kind = Kind::not_negotiated;
    std::optional<OpenPathError> cause;  // for no_path_established: the last refusal
    friend bool operator==(const NatTraversalError&, const NatTraversalError&) = default;
};
const char* to_string(NatTraversalError::Kind k);
// "no path established: validation_failed", "not enough addresses", ...
std::string describe(const NatTraversalError& e);

// The server advertised an address (client side), or withdrew its last advertisement of one.
struct NatRemoteAdded {
    wire::SocketAddrV6 address;
};
struct NatRemoteRemoved {
    wire::SocketAddrV6 address;
};
// Events were dropped because nobody read them: at most 64 wait.
struct NatLagged {
    std::uint64_t missed = 0;
};
using NatEvent = std::variant<NatRemoteAdded, NatRemoteRemoved, NatLagged>;

class NatTraversal {
public:
    // One REACH_OUT of a round: the server address (by its advertised sequence number) and the local
    // address the server is asked to reach.
    struct Pair {
        wire::SocketAddrV6 remote;
        std::uint64_t remote_seq = 0;
        wire::SocketAddrV6 local;
    };

    // Our side and our limit (0: we do not take part).
    void configure(Side side, std::uint64_t local_limit);
    // The peer's parameters arrived: `peer` is its nat_traversal value, if sent.
    void negotiate(std::optional<std::uint64_t> peer, bool multipath);
    bool active() const { return active_; }
    Side side() const { return side_; }

    // Our own candidates. A server advertises each one; a client keeps them for its rounds.
    support::Expected<void, NatTraversalError> add_local(const wire::SocketAddrV6& a);
    // Removing an address that is not a candidate does nothing.
    support::Expected<void, NatTraversalError> remove_local(const wire::SocketAddrV6& a);
    // Sorted, each address once.
    std::vector<wire::SocketAddrV6> local_candidates() const;
    std::vector<wire::SocketAddrV6> remote_candidates() const;

    // Client: the pairs of a round, at most the server's limit; empty when there is none.
    std::vector<Pair> plan_round() const;
    // Client: the round starts with these pairs; their REACH_OUT frames are queued.
    void start_round(std::vector<Pair> pairs);
    std::uint64_t round() const { return round_; }

    // ADD_ADDRESS, REMOVE_ADDRESS or REACH_OUT; a frame the extension or this side does not allow is
    // a PROTOCOL_VIOLATION.
    support::Expected<void, TransportError> on_frame(Instant now, const wire::Frame& f, std::uint64_t type);

    // The next frame to send and what to remember of it for loss; frame_sent() once it is written.
    std::optional<wire::Frame> next_frame(recovery::SentFrame& track) const;
    void frame_sent();
    bool has_frames() const {
        return !scripted_.empty() || !removes_pending_.empty() || !adds_pending_.empty() || !reach_pending_.empty();
    }
    // For tests: `f` goes out as is, whatever was negotiated and whichever side we are.
    void script_frame(wire::Frame f) { scripted_.push_back(std::move(f)); }
    // A packet with one of our frames was lost.
    void on_lost(const recovery::SentFrame& f);

    // Server: when the next probe towards a client address is due; the target of a due probe, after
    // which the next one to it waits `interval`.
    std::optional<Instant> next_probe_time() const;
    std::optional<wire::SocketAddrV6> take_due_probe(Instant now, Duration interval);

    // Events for the application; the oldest first, NatLagged when some were dropped.
    std::optional<NatEvent> poll_event();
    // True once after the event queue went from empty to non-empty while a reader waited.
    bool take_ready_signal();

private:
    struct Local {
        std::uint64_t seq = 0;
        wire::SocketAddrV6 address;
    };
    struct Remote {
        std::uint64_t seq = 0;
        wire::SocketAddrV6 address;
    };
    struct Probe {
        wire::SocketAddrV6 target;
        std::uint32_t left = 0;
        Instant next{};
    };
    void push_event(NatEvent e);
    bool has_remote_address(const wire::SocketAddrV6& a) const;

    Side side_ = Side::client;
    std::uint64_t local_limit_ = 0;
    std::uint64_t peer_limit_ = 0;  // the server's concurrency limit, as a client sees it
    bool active_ = false;

    std::vector<Local> locals_;
    std::uint64_t next_seq_ = 0;
    std::vector<std::uint64_t> adds_pending_, removes_pending_;  // server: sequence numbers to announce

    std::vector<Remote> remotes_;  // client: the server's advertisements
    // Client: sequence numbers withdrawn, so that an ADD_ADDRESS overtaken by its REMOVE_ADDRESS
    // stays withdrawn (the newest 256).
    std::vector<std::uint64_t> removed_;

    std::uint64_t round_ = 0;              // client: the last round started; server: the newest seen
    std::vector<Pair> round_pairs_;        // client: the current round's pairs
    std::vector<std::size_t> reach_pending_;  // indices into round_pairs_
    std::vector<Probe> probes_;            // server: the current round's targets

    std::vector<wire::Frame> scripted_;
    std::deque<NatEvent> events_;
    std::uint64_t missed_ = 0;
    bool want_events_ = true;
    bool ready_signal_ = false;
};

}  // namespace quic::conn

// Frame codec: every RFC 9000 frame, DATAGRAM (RFC 9221) and the multipath, address-discovery and
// NAT-traversal extension frames. Decoded frames borrow their byte fields from the packet buffer;
// nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "quic/wire/address.hpp"
#include "quic/wire/codepoints.hpp"
#include "quic/wire/connection_id.hpp"
#include "quic/wire/packet.hpp"
#include "quic/wire/varint.hpp"
#include "support/expected.hpp"

namespace quic::wire {

using PathId = std::uint32_t;
constexpr std::uint64_t max_path_id_value = 0xffffffffu;
constexpr std::uint64_t max_streams_value = std::uint64_t{1} << 60;

struct EcnCounts {
    std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
    friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

// An inclusive range of packet numbers.
struct AckRange {
    std::uint64_t smallest = 0, largest = 0;
    friend bool operator==(const AckRange&, const AckRange&) = default;
};

// ACK fields. `ranges` holds the encoded (Gap, ACK Range Length) pairs after the first range, already
// checked by the decoder to stay above zero; walk them with `AckFrame::Iterator`.
struct AckFrame {
    std::uint64_t largest = 0;
    std::uint64_t ack_delay = 0;  // in units of 2^ack_delay_exponent microseconds
    std::uint64_t first_range = 0;
    std::uint64_t range_count = 0;
    std::span<const std::uint8_t> ranges;
    std::optional<EcnCounts> ecn;

    // Yields the acknowledged ranges from the highest down.
    class Iterator {
    public:
        explicit Iterator(const AckFrame& f);
        bool next(AckRange& out);

    private:
        Reader r_;
        std::uint64_t remaining_;
        std::uint64_t next_largest_;
        bool first_ = true;
        const AckFrame& f_;
    };
};

struct Padding {
    std::size_t length = 1;
};
struct Ping {};
struct ResetStream {
    std::uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSending {
    std::uint64_t stream_id = 0, error_code = 0;
};
struct CryptoFrame {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;
};
struct NewToken {
    std::span<const std::uint8_t> token;
};
struct StreamFrame {
    std::uint64_t stream_id = 0, offset = 0;
    std::span<const std::uint8_t> data;
    bool fin = false;
    bool has_length = true;  // false: the data runs to the end of the packet
};
struct MaxData {
    std::uint64_t maximum = 0;
};
struct MaxStreamData {
    std::uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreams {
    bool bidi = true;
    std::uint64_t maximum = 0;
};
struct DataBlocked {
    std::uint64_t limit = 0;
};
struct StreamDataBlocked {
    std::uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlocked {
    bool bidi = true;
    std::uint64_t limit = 0;
};
struct NewConnectionId {
    std::uint64_t sequence = 0, retire_prior_to = 0;
    ConnectionId cid;
    ResetToken reset_token{};
};
struct RetireConnectionId {
    std::uint64_t sequence = 0;
};
struct PathChallenge {
    std::array<std::uint8_t, 8> data{};
};
struct PathResponse {
    std::array<std::uint8_t, 8> data{};
};
struct ConnectionClose {
    bool application = false;
    std::uint64_t error_code = 0;
    std::uint64_t frame_type = 0;  // transport close only
    std::span<const std::uint8_t> reason;
};
struct HandshakeDone {};
struct Datagram {
    std::span<const std::uint8_t> data;
    bool has_length = true;
};
// multipath
struct PathAck {
    PathId path_id = 0;
    AckFrame ack;
};
struct PathAbandon {
    PathId path_id = 0;
    std::uint64_t error_code = 0;
};
struct PathStatus {
    PathId path_id = 0;
    std::uint64_t sequence = 0;
    bool available = true;
};
struct PathNewConnectionId {
    PathId path_id = 0;
    std::uint64_t sequence = 0, retire_prior_to = 0;
    ConnectionId cid;
    ResetToken reset_token{};
};
struct PathRetireConnectionId {
    PathId path_id = 0;
    std::uint64_t sequence = 0;
};
struct MaxPathId {
    PathId maximum = 0;
};
struct PathsBlocked {
    PathId maximum = 0;
};
struct PathCidsBlocked {
    PathId path_id = 0;
    std::uint64_t next_sequence = 0;
};
// address discovery and NAT traversal; an IPv4-mapped address uses the IPv4 frame type
struct ObservedAddress {
    std::uint64_t sequence = 0;
    SocketAddrV6 address;
};
struct AddAddress {
    std::uint64_t sequence = 0;
    SocketAddrV6 address;
};
struct ReachOut {
    std::uint64_t round = 0, paired_with = 0;
    SocketAddrV6 address;
};
struct RemoveAddress {
    std::uint64_t sequence = 0;
};

using Frame = std::variant<Padding, Ping, AckFrame, ResetStream, StopSending, CryptoFrame, NewToken,
                           StreamFrame, MaxData, MaxStreamData, MaxStreams, DataBlocked, StreamDataBlocked,
                           StreamsBlocked, NewConnectionId, RetireConnectionId, PathChallenge, PathResponse,
                           ConnectionClose, HandshakeDone, Datagram, PathAck, PathAbandon, PathStatus,
                           PathNewConnectionId, PathRetireConnectionId, MaxPathId, PathsBlocked,
                           PathCidsBlocked, ObservedAddress, AddAddress, ReachOut, RemoveAddress>;

struct FrameError {
    std::uint64_t code = error::frame_encoding_error;
    std::uint64_t frame_type = 0;
    const char* reason = "";
};

// Decodes one frame. Unknown types and malformed fields give FRAME_ENCODING_ERROR; a frame type in a
// longer encoding than needed, or a path id above 2^32-1, gives PROTOCOL_VIOLATION.
support::Expected<Frame, FrameError> decode_frame(Reader& r);

// The frame type as it goes on the wire (STREAM flags, ECN and address-family bits included).
std::uint64_t frame_type_of(const Frame& f);
// Writes the frame; the writer's ok() turns false if it does not fit.
void encode_frame(Writer& w, const Frame& f);
std::size_t encoded_size(const Frame& f);

// ACK or PATH_ACK (with `path_id`) from ranges sorted highest first, disjoint and not adjacent.
// Writes as many ranges as fit in `w`, at least the first; returns false if not even that fits.
bool write_ack(Writer& w, std::optional<PathId> path_id, std::span<const AckRange> ranges,
               std::uint64_t ack_delay, const EcnCounts* ecn);

bool is_ack_eliciting(std::uint64_t type);
// Frames that do not move a connection to a new path (RFC 9000 §9.1, and OBSERVED_ADDRESS).
bool is_probing(std::uint64_t type);
// Whether a frame type may appear in a packet type (RFC 9000 Table 3; extension frames only in 1-RTT).
bool frame_allowed(std::uint64_t type, PacketType packet);

}  // namespace quic::wire

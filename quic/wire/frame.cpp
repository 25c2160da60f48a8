/*
 * Converts QUIC frames between wire bytes and the Frame variant, and tells which packet types may
 * carry a frame. Decoding takes one frame per call from a Reader and returns the variant or an
 * error with a transport code, the frame type and a reason. Encoding runs one template over either
 * a Writer or a byte counter, with the type codepoint worked out from the frame's own fields.
 * Received ACK ranges stay packed: decoding validates them once, and the iterator later walks the
 * same bytes without repeating the range checks. Outgoing ACKs can also be built straight from a
 * range list, cut to the space left.
 */
#include "quic/wire/frame.hpp"

#include <type_traits>

namespace quic::wire {

namespace {

using support::unexpected;
namespace ft = frame_type;

// Shorthand for malformed-frame errors. Failures that need protocol_violation instead, such as an
// oversized path id, build their FrameError directly.
FrameError fee(std::uint64_t type, const char* reason) { return {error::frame_encoding_error, type, reason}; }

// Counts bytes with the Writer interface, so one template serves encoding and sizing.
class Counter {
public:
    std::size_t written() const { return n_; }
    void u8(std::uint8_t) { n_ += 1; }
    void u16(std::uint16_t) { n_ += 2; }
    void u32(std::uint32_t) { n_ += 4; }
    // The one method whose size depends on the value: 63 counts one byte, 64 counts two. Any
    // Writer method that encode_impl starts to use needs a counterpart in this class.
    void varint(std::uint64_t v) { n_ += varint_size(v); }
    void bytes(std::span<const std::uint8_t> b) { n_ += b.size(); }
    void zeros(std::size_t k) { n_ += k; }

private:
    std::size_t n_ = 0;
};

// Writes the IP and then the port, with no family marker. The reader learns the family from the
// frame type, so this must branch on is_v4_mapped just as frame_type_of does.
template <class W>
void put_address(W& w, const SocketAddrV6& a) {
    if (a.is_v4_mapped()) {
        auto v4 = a.v4();
        w.bytes(v4);
    } else {
        w.bytes(a.ip);
    }
    w.u16(a.port);
}

// Counterpart of put_address; v6 comes from the low bit of the frame type. IPv4 addresses are
// stored in mapped form, so the rest of the code handles a single address type.
bool get_address(Reader& r, bool v6, SocketAddrV6& out) {
    if (v6) {
        if (!r.copy(out.ip)) return false;
    } else {
        std::array<std::uint8_t, 4> v4{};
        if (!r.copy(v4)) return false;
        // Port 0 is a placeholder. This assignment replaces the whole address, so the port has to
        // be read after it.
        out = SocketAddrV6::from_v4(v4, 0);
    }
    return r.u16(out.port);
}

// Shared by ACK and PATH_ACK. The further ranges are already in wire form and go out unchanged, so
// range_count must equal the number of gap and length pairs held in a.ranges.
template <class W>
void put_ack_body(W& w, const AckFrame& a) {
    w.varint(a.largest);
    w.varint(a.ack_delay);
    w.varint(a.range_count);
    w.varint(a.first_range);
    w.bytes(a.ranges);
    // frame_type_of tests the same optional to choose the ECN codepoint, which keeps the type and
    // the body in step.
    if (a.ecn) {
        w.varint(a.ecn->ect0);
        w.varint(a.ecn->ect1);
        w.varint(a.ecn->ce);
    }
}

// Writes the type and then the fields in wire order. The branch is chosen at compile time for each
// variant member, and decode_frame must read the fields in the same order.
template <class W>
void encode_impl(W& w, const Frame& frame) {
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            // Flags carried in the type come from frame_type_of, so each conditional field below
            // must test the same condition as that function.
            const std::uint64_t type = frame_type_of(frame);
            // The padding type is itself a zero byte, so length includes it: a length of 3 writes
            // three zeros, and a length of 0 writes nothing.
            if constexpr (std::is_same_v<T, Padding>) {
                w.zeros(f.length);
                return;
            } else {
                w.varint(type);
            }
            // These frames are a type and nothing more. Padding has to be listed although it
            // returned above, because the chain is still instantiated for it and would otherwise
            // reach the static_assert.
            if constexpr (std::is_same_v<T, Padding> || std::is_same_v<T, Ping> ||
                          std::is_same_v<T, HandshakeDone>) {
            } else if constexpr (std::is_same_v<T, AckFrame>) {
                put_ack_body(w, f);
            } else if constexpr (std::is_same_v<T, ResetStream>) {
                w.varint(f.stream_id);
                w.varint(f.error_code);
                w.varint(f.final_size);
            } else if constexpr (std::is_same_v<T, StopSending>) {
                w.varint(f.stream_id);
                w.varint(f.error_code);
            } else if constexpr (std::is_same_v<T, CryptoFrame>) {
                w.varint(f.offset);
                w.varint(f.data.size());
                w.bytes(f.data);
            } else if constexpr (std::is_same_v<T, NewToken>) {
                w.varint(f.token.size());
                w.bytes(f.token);
            } else if constexpr (std::is_same_v<T, StreamFrame>) {
                w.varint(f.stream_id);
                // A zero offset is left out, and frame_type_of then leaves the OFF bit clear.
                if (f.offset) w.varint(f.offset);
                // Without a length the data runs to the end of the packet, so such a frame must be
                // the last one written.
                if (f.has_length) w.varint(f.data.size());
                w.bytes(f.data);
            } else if constexpr (std::is_same_v<T, MaxData>) {
                w.varint(f.maximum);
            } else if constexpr (std::is_same_v<T, MaxStreamData>) {
                w.varint(f.stream_id);
                w.varint(f.maximum);
            } else if constexpr (std::is_same_v<T, MaxStreams>) {
                w.varint(f.maximum);
            } else if constexpr (std::is_same_v<T, DataBlocked>) {
                w.varint(f.limit);
            } else if constexpr (std::is_same_v<T, StreamDataBlocked>) {
                w.varint(f.stream_id);
                w.varint(f.limit);
            } else if constexpr (std::is_same_v<T, StreamsBlocked>) {
                w.varint(f.limit);
            } else if constexpr (std::is_same_v<T, NewConnectionId>) {
                w.varint(f.sequence);
                w.varint(f.retire_prior_to);
                // The length takes a single byte, which is enough because a ConnectionId holds at
                // most 20 bytes.
                w.u8(static_cast<std::uint8_t>(f.cid.size()));
                w.bytes(f.cid.span());
                w.bytes(f.reset_token);
            } else if constexpr (std::is_same_v<T, RetireConnectionId>) {
                w.varint(f.sequence);
            } else if constexpr (std::is_same_v<T, PathChallenge> || std::is_same_v<T, PathResponse>) {
                w.bytes(f.data);
            } else if constexpr (std::is_same_v<T, ConnectionClose>) {
                w.varint(f.error_code);
                // Only the transport form names the offending frame type; the decoder skips this
                // field for the application form.
                if (!f.application) w.varint(f.frame_type);
                w.varint(f.reason.size());
                w.bytes(f.reason);
            } else if constexpr (std::is_same_v<T, Datagram>) {
                if (f.has_length) w.varint(f.data.size());
                w.bytes(f.data);
            } else if constexpr (std::is_same_v<T, PathAck>) {
                w.varint(f.path_id);
                put_ack_body(w, f.ack);
            } else if constexpr (std::is_same_v<T, PathAbandon>) {
                w.varint(f.path_id);
                w.varint(f.error_code);
            } else if constexpr (std::is_same_v<T, PathStatus>) {
                // The available flag isn't written here, since it lives only in the choice between
                // the two status codepoints.
                w.varint(f.path_id);
                w.varint(f.sequence);
            } else if constexpr (std::is_same_v<T, PathNewConnectionId>) {
                w.varint(f.path_id);
                w.varint(f.sequence);
                w.varint(f.retire_prior_to);
                w.u8(static_cast<std::uint8_t>(f.cid.size()));
                w.bytes(f.cid.span());
                w.bytes(f.reset_token);
            } else if constexpr (std::is_same_v<T, PathRetireConnectionId>) {
                w.varint(f.path_id);
                w.varint(f.sequence);
            } else if constexpr (std::is_same_v<T, MaxPathId> || std::is_same_v<T, PathsBlocked>) {
                w.varint(f.maximum);
            } else if constexpr (std::is_same_v<T, PathCidsBlocked>) {
                w.varint(f.path_id);
                w.varint(f.next_sequence);
            } else if constexpr (std::is_same_v<T, ObservedAddress> || std::is_same_v<T, AddAddress>) {
                w.varint(f.sequence);
                put_address(w, f.address);
            } else if constexpr (std::is_same_v<T, ReachOut>) {
                w.varint(f.round);
                w.varint(f.paired_with);
                put_address(w, f.address);
            } else if constexpr (std::is_same_v<T, RemoveAddress>) {
                w.varint(f.sequence);
            } else {
                // The condition depends on T, so it fires only when a variant member has no branch
                // above. A new frame type thus fails to compile until it is encoded.
                static_assert(sizeof(T) == 0, "frame type not encoded");
            }
        },
        frame);
}

// Reads the ACK fields after the type (and path id) and checks that no range goes below zero.
bool read_ack_body(Reader& r, bool with_ecn, AckFrame& a, const char*& why) {
    // Set up front so that each short read below can simply return false; the range checks replace
    // it with their own reason.
    why = "truncated ACK";
    if (!r.varint(a.largest) || !r.varint(a.ack_delay) || !r.varint(a.range_count) ||
        !r.varint(a.first_range))
        return false;
    // Equality is fine: largest 10 with first_range 10 covers packets 0 to 10.
    if (a.first_range > a.largest) {
        why = "ACK range below zero";
        return false;
    }
    std::uint64_t smallest = a.largest - a.first_range;
    // Remembers where the pairs begin, so that their raw bytes can be kept once they have been
    // checked.
    const std::uint8_t* start = r.position();
    // range_count comes from the peer and may be huge, but each pass consumes at least two bytes,
    // so the loop can't outlast the input.
    for (std::uint64_t i = 0; i < a.range_count; ++i) {
        std::uint64_t gap = 0, len = 0;
        if (!r.varint(gap) || !r.varint(len)) return false;
        // Checked before subtracting, because the unsigned difference would wrap. The sum itself
        // can't overflow, as a varint stays below 2^62.
        if (gap + 2 > smallest) {
            why = "ACK range below zero";
            return false;
        }
        // A gap of g means g + 1 missing packets. With largest 10 and first_range 3, smallest is
        // 7; gap 1 and len 2 then give 4 down to 2, leaving 5 and 6 unacknowledged.
        const std::uint64_t largest = smallest - gap - 2;
        if (len > largest) {
            why = "ACK range below zero";
            return false;
        }
        smallest = largest - len;
    }
    // Taken before the ECN counts are read, so that the slice holds range pairs only.
    a.ranges = {start, r.position()};
    if (with_ecn) {
        EcnCounts e;
        if (!r.varint(e.ect0) || !r.varint(e.ect1) || !r.varint(e.ce)) return false;
        a.ecn = e;
    }
    return true;
}

// Returns false only when the input runs out. An oversized id sets too_big and leaves a truncated
// value in out, which callers must discard. They test the flag after reading the remaining fields,
// so a truncated frame is reported as truncated first.
bool read_path_id(Reader& r, PathId& out, bool& too_big) {
    std::uint64_t v = 0;
    if (!r.varint(v)) return false;
    too_big = v > max_path_id_value;
    out = static_cast<PathId>(v);
    return true;
}

}  // namespace

// remaining_ counts only the encoded pairs; the first range comes from the frame's own fields and
// isn't part of range_count.
AckFrame::Iterator::Iterator(const AckFrame& f)
    : r_(f.ranges), remaining_(f.range_count), next_largest_(f.largest), f_(f) {}

// Yields ranges from the highest packet numbers down, one per call, and false at the end. The
// subtractions are unchecked because read_ack_body has proved they stay at or above zero; a
// hand-built AckFrame must keep the same rule.
bool AckFrame::Iterator::next(AckRange& out) {
    if (first_) {
        first_ = false;
        out = {f_.largest - f_.first_range, f_.largest};
        // The next gap is measured from the low end of the range just returned, so despite its
        // name this member holds the previous smallest.
        next_largest_ = out.smallest;
        return true;
    }
    if (remaining_ == 0) return false;
    std::uint64_t gap = 0, len = 0;
    if (!r_.varint(gap) || !r_.varint(len)) return false;
    --remaining_;
    out.largest = next_largest_ - gap - 2;
    out.smallest = out.largest - len;
    next_largest_ = out.smallest;
    return true;
}

// Consumes exactly one frame on success, so a caller can loop until the reader is empty. On an
// error the reader may already stand inside the frame, and decoding can't resume from there.
support::Expected<Frame, FrameError> decode_frame(Reader& r) {
    std::uint64_t type = 0;
    std::size_t type_len = 0;
    if (!r.varint(type, type_len)) return unexpected(fee(0, "truncated frame type"));
    // Each type has one accepted encoding, the shortest. PING sent as the two bytes 0x40 0x01
    // still reads as 1, but type_len is 2 against an expected 1, so it is refused.
    if (type_len != varint_size(type))
        return unexpected(FrameError{error::protocol_violation, type, "frame type not minimally encoded"});

    const auto truncated = [&] { return unexpected(fee(type, "truncated frame")); };
    const auto path_too_big = [&] {
        return unexpected(FrameError{error::protocol_violation, type, "path id above 2^32-1"});
    };

    switch (type) {
        case ft::padding: {
            // Starts at 1 for the type byte already consumed. A run of zeros becomes one frame, so
            // three zero bytes give Padding{3} and not three separate frames.
            std::size_t n = 1;
            while (!r.empty() && *r.position() == 0) {
                r.skip(1);
                ++n;
            }
            return Padding{n};
        }
        case ft::ping:
            return Ping{};
        case ft::ack:
        case ft::ack_ecn: {
            AckFrame a;
            const char* why = nullptr;
            if (!read_ack_body(r, type == ft::ack_ecn, a, why)) return unexpected(fee(type, why));
            return a;
        }
        case ft::reset_stream: {
            ResetStream f;
            if (!r.varint(f.stream_id) || !r.varint(f.error_code) || !r.varint(f.final_size))
                return truncated();
            return f;
        }
        case ft::stop_sending: {
            StopSending f;
            if (!r.varint(f.stream_id) || !r.varint(f.error_code)) return truncated();
            return f;
        }
        case ft::crypto: {
            CryptoFrame f;
            std::uint64_t len = 0;
            // The length is compared as a 64-bit value before it is narrowed to size_t. Passing
            // this test also means the read below has enough bytes, which is why its result isn't
            // checked.
            if (!r.varint(f.offset) || !r.varint(len) || len > r.remaining()) return truncated();
            r.bytes(static_cast<std::size_t>(len), f.data);
            // Both terms are below 2^62, so the sum can't wrap before it is compared.
            if (f.offset + len > max_varint) return unexpected(fee(type, "CRYPTO beyond 2^62-1"));
            return f;
        }
        case ft::new_token: {
            NewToken f;
            std::uint64_t len = 0;
            if (!r.varint(len) || len > r.remaining()) return truncated();
            // A token of no bytes is an encoding error, tested only after the length itself was
            // read in full.
            if (len == 0) return unexpected(fee(type, "empty NEW_TOKEN"));
            r.bytes(static_cast<std::size_t>(len), f.token);
            return f;
        }
        case ft::max_data: {
            MaxData f;
            if (!r.varint(f.maximum)) return truncated();
            return f;
        }
        case ft::max_stream_data: {
            MaxStreamData f;
            if (!r.varint(f.stream_id) || !r.varint(f.maximum)) return truncated();
            return f;
        }
        case ft::max_streams_bidi:
        case ft::max_streams_uni: {
            MaxStreams f{type == ft::max_streams_bidi, 0};
            if (!r.varint(f.maximum)) return truncated();
            // Stream IDs are 62-bit values whose low two bits give the stream's kind, which leaves
            // room for 2^60 streams of each kind.
            if (f.maximum > max_streams_value) return unexpected(fee(type, "MAX_STREAMS above 2^60"));
            return f;
        }
        case ft::data_blocked: {
            DataBlocked f;
            if (!r.varint(f.limit)) return truncated();
            return f;
        }
        case ft::stream_data_blocked: {
            StreamDataBlocked f;
            if (!r.varint(f.stream_id) || !r.varint(f.limit)) return truncated();
            return f;
        }
        case ft::streams_blocked_bidi:
        case ft::streams_blocked_uni: {
            StreamsBlocked f{type == ft::streams_blocked_bidi, 0};
            if (!r.varint(f.limit)) return truncated();
            if (f.limit > max_streams_value) return unexpected(fee(type, "STREAMS_BLOCKED above 2^60"));
            return f;
        }
        case ft::new_connection_id:
        case ft::path_new_connection_id: {
            // Both forms are parsed into the path variant, since they differ only in the leading
            // path id. The plain form is converted at the end.
            PathNewConnectionId f;
            bool too_big = false;
            // The path id is read only for the path form; for the plain form too_big stays false
            // and the later test has no effect.
            if (type == ft::path_new_connection_id && !read_path_id(r, f.path_id, too_big))
                return truncated();
            std::uint8_t len = 0;
            std::span<const std::uint8_t> cid;
            if (!r.varint(f.sequence) || !r.varint(f.retire_prior_to) || !r.u8(len)) return truncated();
            // Tested before the bytes are read, so the ConnectionId constructor never has to cut
            // this input. An empty ID is refused as well.
            if (len < 1 || len > max_cid_len) return unexpected(fee(type, "connection ID length"));
            if (!r.bytes(len, cid) || !r.copy(f.reset_token)) return truncated();
            // Equal values pass: the frame may retire every ID before the one it supplies, but not
            // that one.
            if (f.retire_prior_to > f.sequence)
                return unexpected(fee(type, "Retire Prior To above Sequence"));
            if (too_big) return path_too_big();
            f.cid = ConnectionId(cid);
            if (type == ft::new_connection_id)
                return NewConnectionId{f.sequence, f.retire_prior_to, f.cid, f.reset_token};
            return f;
        }
        case ft::retire_connection_id: {
            RetireConnectionId f;
            if (!r.varint(f.sequence)) return truncated();
            return f;
        }
        case ft::path_challenge: {
            PathChallenge f;
            if (!r.copy(f.data)) return truncated();
            return f;
        }
        case ft::path_response: {
            PathResponse f;
            if (!r.copy(f.data)) return truncated();
            return f;
        }
        case ft::connection_close:
        case ft::connection_close_app: {
            ConnectionClose f;
            f.application = type == ft::connection_close_app;
            std::uint64_t len = 0;
            if (!r.varint(f.error_code)) return truncated();
            // The short circuit leaves the frame type unread for the application form, which
            // doesn't carry it.
            if (!f.application && !r.varint(f.frame_type)) return truncated();
            if (!r.varint(len) || len > r.remaining()) return truncated();
            r.bytes(static_cast<std::size_t>(len), f.reason);
            return f;
        }
        case ft::handshake_done:
            return HandshakeDone{};
        case ft::datagram:
        case ft::datagram_len: {
            Datagram f;
            f.has_length = type == ft::datagram_len;
            if (f.has_length) {
                std::uint64_t len = 0;
                if (!r.varint(len) || len > r.remaining()) return truncated();
                r.bytes(static_cast<std::size_t>(len), f.data);
            } else {
                // With no length field the payload is everything left, so the reader is moved to
                // its end and no frame can follow.
                f.data = r.rest();
                r.skip(f.data.size());
            }
            return f;
        }
        case ft::path_ack:
        case ft::path_ack_ecn: {
            PathAck f;
            bool too_big = false;
            const char* why = nullptr;
            if (!read_path_id(r, f.path_id, too_big)) return truncated();
            // ACK errors take precedence over an oversized path id, which is examined only once
            // the body has parsed.
            if (!read_ack_body(r, type == ft::path_ack_ecn, f.ack, why)) return unexpected(fee(type, why));
            if (too_big) return path_too_big();
            return f;
        }
        case ft::path_abandon: {
            PathAbandon f;
            bool too_big = false;
            if (!read_path_id(r, f.path_id, too_big) || !r.varint(f.error_code)) return truncated();
            if (too_big) return path_too_big();
            return f;
        }
        case ft::path_status_backup:
        case ft::path_status_available: {
            PathStatus f;
            f.available = type == ft::path_status_available;
            bool too_big = false;
            if (!read_path_id(r, f.path_id, too_big) || !r.varint(f.sequence)) return truncated();
            if (too_big) return path_too_big();
            return f;
        }
        case ft::path_retire_connection_id: {
            PathRetireConnectionId f;
            bool too_big = false;
            if (!read_path_id(r, f.path_id, too_big) || !r.varint(f.sequence)) return truncated();
            if (too_big) return path_too_big();
            return f;
        }
        case ft::max_path_id:
        case ft::paths_blocked: {
            // Both frames hold a single path id, so they share the read and the bound and part
            // only in the type returned.
            PathId v = 0;
            bool too_big = false;
            if (!read_path_id(r, v, too_big)) return truncated();
            if (too_big) return path_too_big();
            if (type == ft::max_path_id) return MaxPathId{v};
            return PathsBlocked{v};
        }
        case ft::path_cids_blocked: {
            PathCidsBlocked f;
            bool too_big = false;
            if (!read_path_id(r, f.path_id, too_big) || !r.varint(f.next_sequence)) return truncated();
            if (too_big) return path_too_big();
            return f;
        }
        case ft::observed_address_v4:
        case ft::observed_address_v6: {
            ObservedAddress f;
            // type & 1 is 0 for the IPv4 codepoint and 1 for the IPv6 one, which selects the
            // address size to read.
            if (!r.varint(f.sequence) || !get_address(r, type & 1, f.address)) return truncated();
            return f;
        }
        case ft::add_address_v4:
        case ft::add_address_v6: {
            AddAddress f;
            if (!r.varint(f.sequence) || !get_address(r, type & 1, f.address)) return truncated();
            return f;
        }
        case ft::reach_out_v4:
        case ft::reach_out_v6: {
            ReachOut f;
            if (!r.varint(f.round) || !r.varint(f.paired_with) || !get_address(r, type & 1, f.address))
                return truncated();
            return f;
        }
        case ft::remove_address: {
            RemoveAddress f;
            if (!r.varint(f.sequence)) return truncated();
            return f;
        }
        default:
            break;
    }

    // STREAM is handled outside the switch because its flags spread it over eight type values.
    if (type >= ft::stream && type <= ft::stream_last) {
        StreamFrame f;
        f.fin = type & 0x01;
        f.has_length = type & 0x02;
        if (!r.varint(f.stream_id)) return truncated();
        if ((type & 0x04) && !r.varint(f.offset)) return truncated();
        // Defaults to the rest of the packet. When the LEN bit is set, the varint overwrites it,
        // and remaining() is then evaluated again, after the length field has been consumed.
        std::uint64_t len = r.remaining();
        if (f.has_length && (!r.varint(len) || len > r.remaining())) return truncated();
        r.bytes(static_cast<std::size_t>(len), f.data);
        if (f.offset + len > max_varint) return unexpected(fee(type, "STREAM beyond 2^62-1"));
        return f;
    }
    // Unknown frames can't be skipped, since QUIC frames have no common length field to show where
    // the next one starts.
    return unexpected(fee(type, "unknown frame type"));
}

// Derives the codepoint from the frame's contents, so flags and optional fields can't disagree
// with a separately stored type. A STREAM frame with offset 100, a length and no FIN gives 0x08 |
// 0x04 | 0x02 = 0x0e. As in encode_impl, a variant member without a branch stops the build.
std::uint64_t frame_type_of(const Frame& frame) {
    return std::visit(
        [](const auto& f) -> std::uint64_t {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, Padding>)
                return ft::padding;
            else if constexpr (std::is_same_v<T, Ping>)
                return ft::ping;
            else if constexpr (std::is_same_v<T, AckFrame>)
                return f.ecn ? ft::ack_ecn : ft::ack;
            else if constexpr (std::is_same_v<T, ResetStream>)
                return ft::reset_stream;
            else if constexpr (std::is_same_v<T, StopSending>)
                return ft::stop_sending;
            else if constexpr (std::is_same_v<T, CryptoFrame>)
                return ft::crypto;
            else if constexpr (std::is_same_v<T, NewToken>)
                return ft::new_token;
            else if constexpr (std::is_same_v<T, StreamFrame>)
                return ft::stream | (f.offset ? 0x04 : 0) | (f.has_length ? 0x02 : 0) | (f.fin ? 0x01 : 0);
            else if constexpr (std::is_same_v<T, MaxData>)
                return ft::max_data;
            else if constexpr (std::is_same_v<T, MaxStreamData>)
                return ft::max_stream_data;
            else if constexpr (std::is_same_v<T, MaxStreams>)
                return f.bidi ? ft::max_streams_bidi : ft::max_streams_uni;
            else if constexpr (std::is_same_v<T, DataBlocked>)
                return ft::data_blocked;
            else if constexpr (std::is_same_v<T, StreamDataBlocked>)
                return ft::stream_data_blocked;
            else if constexpr (std::is_same_v<T, StreamsBlocked>)
                return f.bidi ? ft::streams_blocked_bidi : ft::streams_blocked_uni;
            else if constexpr (std::is_same_v<T, NewConnectionId>)
                return ft::new_connection_id;
            else if constexpr (std::is_same_v<T, RetireConnectionId>)
                return ft::retire_connection_id;
            else if constexpr (std::is_same_v<T, PathChallenge>)
                return ft::path_challenge;
            else if constexpr (std::is_same_v<T, PathResponse>)
                return ft::path_response;
            else if constexpr (std::is_same_v<T, ConnectionClose>)
                return f.application ? ft::connection_close_app : ft::connection_close;
            else if constexpr (std::is_same_v<T, HandshakeDone>)
                return ft::handshake_done;
            else if constexpr (std::is_same_v<T, Datagram>)
                return f.has_length ? ft::datagram_len : ft::datagram;
            else if constexpr (std::is_same_v<T, PathAck>)
                return f.ack.ecn ? ft::path_ack_ecn : ft::path_ack;
            else if constexpr (std::is_same_v<T, PathAbandon>)
                return ft::path_abandon;
            else if constexpr (std::is_same_v<T, PathStatus>)
                return f.available ? ft::path_status_available : ft::path_status_backup;
            else if constexpr (std::is_same_v<T, PathNewConnectionId>)
                return ft::path_new_connection_id;
            else if constexpr (std::is_same_v<T, PathRetireConnectionId>)
                return ft::path_retire_connection_id;
            else if constexpr (std::is_same_v<T, MaxPathId>)
                return ft::max_path_id;
            else if constexpr (std::is_same_v<T, PathsBlocked>)
                return ft::paths_blocked;
            else if constexpr (std::is_same_v<T, PathCidsBlocked>)
                return ft::path_cids_blocked;
            else if constexpr (std::is_same_v<T, ObservedAddress>)
                return f.address.is_v4_mapped() ? ft::observed_address_v4 : ft::observed_address_v6;
            else if constexpr (std::is_same_v<T, AddAddress>)
                return f.address.is_v4_mapped() ? ft::add_address_v4 : ft::add_address_v6;
            else if constexpr (std::is_same_v<T, ReachOut>)
                return f.address.is_v4_mapped() ? ft::reach_out_v4 : ft::reach_out_v6;
            else if constexpr (std::is_same_v<T, RemoveAddress>)
                return ft::remove_address;
            else
                static_assert(sizeof(T) == 0, "frame type missing");
        },
        frame);
}

void encode_frame(Writer& w, const Frame& f) { encode_impl(w, f); }

// A dry run of the encoder over a Counter, so the size follows any change made to the layout in
// encode_impl.
std::size_t encoded_size(const Frame& f) {
    Counter c;
    encode_impl(c, f);
    return c.written();
}

// Builds an ACK or PATH_ACK directly from ranges, which must run from highest to lowest with at
// least one missing packet between neighbours, or the unsigned gap wraps. Lower ranges are dropped
// when space runs out. Returns false with nothing written if there are no ranges or if even the
// first doesn't fit.
bool write_ack(Writer& w, std::optional<PathId> path_id, std::span<const AckRange> ranges,
               std::uint64_t ack_delay, const EcnCounts* ecn) {
    if (ranges.empty()) return false;
    // The path id selects the PATH_ACK pair, and a null ecn selects the form without counts.
    const std::uint64_t type =
        path_id ? (ecn ? ft::path_ack_ecn : ft::path_ack) : (ecn ? ft::ack_ecn : ft::ack);
    const std::uint64_t largest = ranges[0].largest;
    // Sums every field that is always sent. The Range Count is left out because its own size
    // depends on how many ranges end up fitting.
    std::size_t fixed = varint_size(type) + (path_id ? varint_size(*path_id) : 0) + varint_size(largest) +
                        varint_size(ack_delay) + varint_size(ranges[0].largest - ranges[0].smallest);
    if (ecn) fixed += varint_size(ecn->ect0) + varint_size(ecn->ect1) + varint_size(ecn->ce);
    // Take as many further ranges as fit, counting the Range Count field's own growth.
    std::size_t count = 0, pairs = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        // For ranges 10..7 and 4..2 the gap is 7 - 4 - 2 = 1, the inverse of the step in
        // read_ack_body.
        const std::uint64_t gap = ranges[i - 1].smallest - ranges[i].largest - 2;
        const std::size_t add = varint_size(gap) + varint_size(ranges[i].largest - ranges[i].smallest);
        // Stops at the first range that doesn't fit instead of trying smaller ones, because each
        // gap is relative to the range before it. The count field grows from one byte to two at
        // the 64th further range, hence count + 1.
        if (fixed + varint_size(count + 1) + pairs + add > w.remaining()) break;
        pairs += add;
        ++count;
    }
    // Needed for the case where no further range was taken: the loop proves the fit only for
    // ranges it accepts.
    if (fixed + varint_size(count) + pairs > w.remaining()) return false;
    w.varint(type);
    if (path_id) w.varint(*path_id);
    w.varint(largest);
    w.varint(ack_delay);
    w.varint(count);
    w.varint(ranges[0].largest - ranges[0].smallest);
    // Starts at 1 because range 0 went out as the largest and first range fields, and so includes
    // index count.
    for (std::size_t i = 1; i <= count; ++i) {
        w.varint(ranges[i - 1].smallest - ranges[i].largest - 2);
        w.varint(ranges[i].largest - ranges[i].smallest);
    }
    if (ecn) {
        w.varint(ecn->ect0);
        w.varint(ecn->ect1);
        w.varint(ecn->ce);
    }
    return w.ok();
}

// Lists the exceptions, so each type not named here, unknown ones included, counts as requiring an
// acknowledgement.
bool is_ack_eliciting(std::uint64_t type) {
    return !(type == ft::padding || type == ft::ack || type == ft::ack_ecn || type == ft::connection_close ||
             type == ft::connection_close_app || type == ft::path_ack || type == ft::path_ack_ecn);
}

// Lists the probing types, so a new frame type counts as non-probing until it is added. A packet
// stays a probe only if all its frames are in this set.
bool is_probing(std::uint64_t type) {
    return type == ft::padding || type == ft::path_challenge || type == ft::path_response ||
           type == ft::new_connection_id || type == ft::observed_address_v4 ||
           type == ft::observed_address_v6;
}

// Judges by type alone, so it can be asked without the frame's contents.
bool frame_allowed(std::uint64_t type, PacketType packet) {
    switch (packet) {
        case PacketType::initial:
        case PacketType::handshake:
            // The application form of CONNECTION_CLOSE is excluded, so before 1-RTT or 0-RTT only
            // the transport form may be sent.
            return type == ft::padding || type == ft::ping || type == ft::ack || type == ft::ack_ecn ||
                   type == ft::crypto || type == ft::connection_close;
        case PacketType::zero_rtt:
            // These are refused explicitly because they lie inside the range that the next test
            // admits.
            if (type == ft::ack || type == ft::ack_ecn || type == ft::crypto || type == ft::new_token ||
                type == ft::path_response || type == ft::handshake_done)
                return false;
            // Admits the remaining base types, STREAM included, and of the extensions only
            // DATAGRAM; multipath and address frames have higher codepoints and fall outside.
            return type <= ft::handshake_done || type == ft::datagram || type == ft::datagram_len;
        case PacketType::one_rtt:
            // Even unknown values pass here; rejecting those is left to decode_frame.
            return true;
        default:
            return false;
    }
}

}  // namespace quic::wire

/*
 * Turns TransportParameters into the QUIC handshake's list of id, length and value entries, and
 * back. Both directions take the sending side, because some parameters belong to the server alone
 * and nat_traversal has a different form for each side. The encoder leaves out values that equal
 * their defaults, and the decoder starts from a default-constructed struct, so an absent entry
 * keeps its default. Decoding stops at the first error and returns no partial result; each failure
 * carries the same error code with its own reason text.
 */
#include "quic/wire/transport_params.hpp"

#include <bitset>

#include "quic/wire/codepoints.hpp"
#include "quic/wire/varint.hpp"

namespace quic::wire {

namespace {

namespace tp = transport_param;

// The three varints take at most 8 bytes each, which is what the 24-byte buffer holds. The length
// field is the encoded size of the value, not the value itself: 1200 is written as length 2
// followed by two bytes. Values must stay below 2^62, the varint limit.
void put_varint_param(std::vector<std::uint8_t>& out, std::uint64_t id, std::uint64_t value) {
    std::uint8_t buf[24];
    Writer w(buf);
    w.varint(id);
    w.varint(varint_size(value));
    w.varint(value);
    out.insert(out.end(), buf, buf + w.written());
}

// Only the id and length pass through the 16-byte buffer; the value is appended straight to the
// vector, so its size is not bound by the buffer. An empty value writes length 0, which is how
// flag parameters are sent.
void put_bytes_param(std::vector<std::uint8_t>& out, std::uint64_t id, std::span<const std::uint8_t> value) {
    std::uint8_t buf[16];
    Writer w(buf);
    w.varint(id);
    w.varint(value.size());
    out.insert(out.end(), buf, buf + w.written());
    out.insert(out.end(), value.begin(), value.end());
}

TransportError param_error(std::string reason) {
    return TransportError{error::transport_parameter_error, 0, std::move(reason)};
}

}  // namespace

std::vector<std::uint8_t> encode_transport_parameters(const TransportParameters& p, Side sender) {
    std::vector<std::uint8_t> out;
    out.reserve(256);
    // Holds the defaults to compare against. They must be the ones a peer assumes for an absent
    // parameter, otherwise leaving one out would change its meaning.
    const TransportParameters d;
    // Server-only parameters are dropped when the sender is a client, even if the struct has them
    // set, because the receiver treats them as an error.
    if (sender == Side::server && p.original_destination_connection_id)
        put_bytes_param(out, tp::original_destination_connection_id,
                        p.original_destination_connection_id->span());
    if (p.max_idle_timeout_ms != d.max_idle_timeout_ms)
        put_varint_param(out, tp::max_idle_timeout, p.max_idle_timeout_ms);
    if (sender == Side::server && p.stateless_reset_token)
        put_bytes_param(out, tp::stateless_reset_token, *p.stateless_reset_token);
    if (p.max_udp_payload_size != d.max_udp_payload_size)
        put_varint_param(out, tp::max_udp_payload_size, p.max_udp_payload_size);
    // A flow-control or stream limit of zero is not written, since an absent limit already means
    // zero to the peer.
    if (p.initial_max_data) put_varint_param(out, tp::initial_max_data, p.initial_max_data);
    if (p.initial_max_stream_data_bidi_local)
        put_varint_param(out, tp::initial_max_stream_data_bidi_local, p.initial_max_stream_data_bidi_local);
    if (p.initial_max_stream_data_bidi_remote)
        put_varint_param(out, tp::initial_max_stream_data_bidi_remote, p.initial_max_stream_data_bidi_remote);
    if (p.initial_max_stream_data_uni)
        put_varint_param(out, tp::initial_max_stream_data_uni, p.initial_max_stream_data_uni);
    if (p.initial_max_streams_bidi)
        put_varint_param(out, tp::initial_max_streams_bidi, p.initial_max_streams_bidi);
    if (p.initial_max_streams_uni)
        put_varint_param(out, tp::initial_max_streams_uni, p.initial_max_streams_uni);
    if (p.ack_delay_exponent != d.ack_delay_exponent)
        put_varint_param(out, tp::ack_delay_exponent, p.ack_delay_exponent);
    if (p.max_ack_delay_ms != d.max_ack_delay_ms)
        put_varint_param(out, tp::max_ack_delay, p.max_ack_delay_ms);
    if (p.disable_active_migration) put_bytes_param(out, tp::disable_active_migration, {});
    if (sender == Side::server && p.preferred_address) {
        const auto& pa = *p.preferred_address;
        // Sized for the longest allowed connection ID. An 8-byte ID uses 4 + 2 + 16 + 2 + 1 + 8 +
        // 16 = 49 bytes, and only the written part is passed on. The field order must match the
        // read chain in the decoder.
        std::uint8_t buf[4 + 2 + 16 + 2 + 1 + max_cid_len + 16];
        Writer w(buf);
        w.bytes(pa.ipv4);
        w.u16(pa.ipv4_port);
        w.bytes(pa.ipv6);
        w.u16(pa.ipv6_port);
        w.u8(static_cast<std::uint8_t>(pa.cid.size()));
        w.bytes(pa.cid.span());
        w.bytes(pa.reset_token);
        put_bytes_param(out, tp::preferred_address, {buf, w.written()});
    }
    if (p.active_connection_id_limit != d.active_connection_id_limit)
        put_varint_param(out, tp::active_connection_id_limit, p.active_connection_id_limit);
    if (p.initial_source_connection_id)
        put_bytes_param(out, tp::initial_source_connection_id, p.initial_source_connection_id->span());
    if (sender == Side::server && p.retry_source_connection_id)
        put_bytes_param(out, tp::retry_source_connection_id, p.retry_source_connection_id->span());
    // From here on the tests ask whether a value is present, not whether it is nonzero, so an
    // explicit 0 is still sent.
    if (p.max_datagram_frame_size)
        put_varint_param(out, tp::max_datagram_frame_size, *p.max_datagram_frame_size);
    if (p.initial_max_path_id) put_varint_param(out, tp::initial_max_path_id, *p.initial_max_path_id);
    if (p.address_discovery) put_varint_param(out, tp::address_discovery, *p.address_discovery);
    // A client only signals support, so its stored number is not sent. A server sends a limit,
    // which must be nonzero for the decoder below to accept it.
    if (p.nat_traversal) {
        if (sender == Side::client)
            put_bytes_param(out, tp::nat_traversal, {});
        else
            put_varint_param(out, tp::nat_traversal, *p.nat_traversal);
    }
    return out;
}

// Each entry is cut out by its own length first and then parsed through a separate Reader, so a
// malformed value cannot run into the next entry. Empty input fails too, because
// initial_source_connection_id is mandatory.
support::Expected<TransportParameters, TransportError> decode_transport_parameters(
    std::span<const std::uint8_t> data, Side sender) {
    using support::unexpected;
    TransportParameters p;
    Reader r(data);
    // Duplicates are an error; known ids are tracked by a small index.
    std::bitset<24> seen;
    // The standard ids run from 0 to 16 and serve as their own index; the extension ids are too
    // large for the bitset and get 17 to 20. A new parameter needs an index here, or the loop
    // skips it as unknown before reaching the switch.
    const auto seen_index = [](std::uint64_t id) -> int {
        if (id <= tp::retry_source_connection_id) return static_cast<int>(id);
        if (id == tp::max_datagram_frame_size) return 17;
        if (id == tp::initial_max_path_id) return 18;
        if (id == tp::address_discovery) return 19;
        if (id == tp::nat_traversal) return 20;
        return -1;
    };

    while (!r.empty()) {
        std::uint64_t id = 0, len = 0;
        // The bound check comes before the cast and makes the bytes() call below certain to
        // succeed, so its result is not tested.
        if (!r.varint(id) || !r.varint(len) || len > r.remaining())
            return unexpected(param_error("truncated parameters"));
        std::span<const std::uint8_t> value;
        r.bytes(static_cast<std::size_t>(len), value);
        const int idx = seen_index(id);
        if (idx < 0) continue;  // unknown and reserved parameters are ignored
        // Repeats are caught only for ids with an index; a repeated unknown id has already been
        // skipped.
        if (seen.test(static_cast<std::size_t>(idx))) return unexpected(param_error("duplicate parameter"));
        seen.set(static_cast<std::size_t>(idx));

        Reader v(value);
        std::uint64_t n = 0;
        // Succeeds only if the value is exactly one varint, and leaves the number in n. The bytes
        // 05 00 fail because one byte is left over, and an empty value fails as well. n is
        // meaningful only after this has returned true.
        const auto one_varint = [&]() -> bool { return v.varint(n) && v.empty(); };
        const bool server_only = id == tp::original_destination_connection_id ||
                                 id == tp::stateless_reset_token || id == tp::preferred_address ||
                                 id == tp::retry_source_connection_id;
        if (server_only && sender == Side::client)
            return unexpected(param_error("server-only parameter from client"));

        switch (id) {
            case tp::original_destination_connection_id:
            case tp::initial_source_connection_id:
            case tp::retry_source_connection_id: {
                // The size is checked before the ConnectionId is built. A zero-length ID is
                // accepted here, unlike in preferred_address.
                if (value.size() > max_cid_len) return unexpected(param_error("connection ID too long"));
                ConnectionId cid(value);
                if (id == tp::original_destination_connection_id)
                    p.original_destination_connection_id = cid;
                else if (id == tp::initial_source_connection_id)
                    p.initial_source_connection_id = cid;
                else
                    p.retry_source_connection_id = cid;
                break;
            }
            case tp::stateless_reset_token: {
                if (value.size() != 16) return unexpected(param_error("stateless_reset_token length"));
                ResetToken t{};
                v.copy(t);
                p.stateless_reset_token = t;
                break;
            }
            case tp::disable_active_migration:
                if (!value.empty()) return unexpected(param_error("disable_active_migration not empty"));
                p.disable_active_migration = true;
                break;
            case tp::preferred_address: {
                PreferredAddress pa;
                std::uint8_t cid_len = 0;
                std::span<const std::uint8_t> cid;
                // The chain reads the fields in wire order and stops at the first failure, so
                // cid_len is bounded before it is used as a length. The final empty() rejects
                // trailing bytes.
                if (!v.copy(pa.ipv4) || !v.u16(pa.ipv4_port) || !v.copy(pa.ipv6) || !v.u16(pa.ipv6_port) ||
                    !v.u8(cid_len) || cid_len > max_cid_len || !v.bytes(cid_len, cid) ||
                    !v.copy(pa.reset_token) || !v.empty())
                    return unexpected(param_error("malformed preferred_address"));
                if (cid_len == 0)
                    return unexpected(param_error("preferred_address with empty connection ID"));
                pa.cid = ConnectionId(cid);
                p.preferred_address = pa;
                break;
            }
            case tp::nat_traversal:
                if (sender == Side::client) {
                    if (!value.empty()) return unexpected(param_error("nat_traversal from client not empty"));
                    // Zero stands for a client that announced support without a limit; a server
                    // value can never be 0, so the two stay distinct.
                    p.nat_traversal = 0;
                } else {
                    if (!one_varint() || n == 0) return unexpected(param_error("nat_traversal limit"));
                    p.nat_traversal = n;
                }
                break;
            default:
                // The remaining known parameters are single integers, so the varint is read once
                // here and the inner switch only checks ranges and stores n.
                if (!one_varint()) return unexpected(param_error("malformed integer parameter"));
                switch (id) {
                    case tp::max_idle_timeout:
                        p.max_idle_timeout_ms = n;
                        break;
                    case tp::max_udp_payload_size:
                        if (n < 1200) return unexpected(param_error("max_udp_payload_size below 1200"));
                        p.max_udp_payload_size = n;
                        break;
                    case tp::initial_max_data:
                        p.initial_max_data = n;
                        break;
                    case tp::initial_max_stream_data_bidi_local:
                        p.initial_max_stream_data_bidi_local = n;
                        break;
                    case tp::initial_max_stream_data_bidi_remote:
                        p.initial_max_stream_data_bidi_remote = n;
                        break;
                    case tp::initial_max_stream_data_uni:
                        p.initial_max_stream_data_uni = n;
                        break;
                    case tp::initial_max_streams_bidi:
                    case tp::initial_max_streams_uni:
                        // Stream IDs have 62 bits, two of which give the type, leaving 2^60
                        // streams of each type. The value 2^60 itself is allowed, as it is a count
                        // and not an index.
                        if (n > (std::uint64_t{1} << 60))
                            return unexpected(param_error("stream limit above 2^60"));
                        (id == tp::initial_max_streams_bidi ? p.initial_max_streams_bidi
                                                            : p.initial_max_streams_uni) = n;
                        break;
                    case tp::ack_delay_exponent:
                        if (n > 20) return unexpected(param_error("ack_delay_exponent above 20"));
                        p.ack_delay_exponent = n;
                        break;
                    case tp::max_ack_delay:
                        // 16383 is the largest accepted delay, in milliseconds.
                        if (n >= (1u << 14)) return unexpected(param_error("max_ack_delay of 2^14 or more"));
                        p.max_ack_delay_ms = n;
                        break;
                    case tp::active_connection_id_limit:
                        if (n < 2) return unexpected(param_error("active_connection_id_limit below 2"));
                        p.active_connection_id_limit = n;
                        break;
                    case tp::max_datagram_frame_size:
                        p.max_datagram_frame_size = n;
                        break;
                    case tp::initial_max_path_id:
                        // Path ids are 32 bits wide in the frame codec, so a larger limit could
                        // not be used.
                        if (n > 0xffffffffu)
                            return unexpected(param_error("initial_max_path_id above 2^32-1"));
                        p.initial_max_path_id = n;
                        break;
                    case tp::address_discovery:
                        if (n > 2) return unexpected(param_error("address_discovery value"));
                        p.address_discovery = n;
                        break;
                    // An integer parameter that has an index but no case would end up here, with
                    // its value read and dropped.
                    default:
                        break;
                }
        }
    }
    // Tested after the loop because entries may come in any order. A zero-length ID counts as
    // present, since the optional is set.
    if (!p.initial_source_connection_id)
        return unexpected(param_error("initial_source_connection_id missing"));
    return p;
}

}  // namespace quic::wire

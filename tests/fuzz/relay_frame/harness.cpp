// Relay frames as the relay sends them, on each protocol version, and the frame type that starts every
// handshake message. Datagrams and pings that decode must encode (in the client's direction, which has
// the same layout) to the same body, and datagram contents must stay inside the frame.
#include "fuzz/check.hpp"
#include "taln_relay/frame.hpp"
#include "taln_relay/key_cache.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace taln_relay;

namespace {

// The client frame's body: the bytes after its one-byte type.
std::span<const std::uint8_t> client_body(const Bytes& encoded) { return encoded.span().subspan(1); }

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KeyCache keys(16);
    const Bytes frame = Bytes::copy_from({data, size});
    auto type = read_frame_type(frame.span());
    if (type) FUZZ_CHECK(type->second >= 1 && type->second <= 8 && type->second <= size);

    for (auto version : {ProtocolVersion::V1, ProtocolVersion::V2, ProtocolVersion::V3}) {
        auto msg = decode_relay_frame(frame, keys, version);
        if (!msg) {
            FUZZ_CHECK(!msg.error().to_string().empty());
            continue;
        }
        FUZZ_CHECK(type.has_value());
        const auto body = frame.span().subspan(type->second);
        (void)debug_string(*msg);
        if (const auto* d = std::get_if<to_client::Datagrams>(&*msg)) {
            const auto& contents = d->datagrams.contents;
            FUZZ_CHECK(contents.size() <= body.size());
            if (d->datagrams.segment_size) FUZZ_CHECK(*d->datagrams.segment_size != 0);
            const bool batch = type->first == FrameType::RelayToClientDatagramBatch;
            // Bytes the decoder ignores (ECN bits above the codepoint, a zero segment size) do not
            // survive; everything else does.
            const std::uint8_t ecn_byte = body[32];
            if (ecn_byte <= 3 && ecn_byte != 0 && (!batch || d->datagrams.segment_size)) {
                auto encoded = encode_client_msg(to_relay::Datagrams{d->remote_endpoint_id, d->datagrams});
                if (encoded) FUZZ_CHECK(same(client_body(*encoded), body));
            }
        } else if (const auto* p = std::get_if<to_client::Ping>(&*msg)) {
            auto encoded = encode_client_msg(to_relay::Ping{p->data});
            FUZZ_CHECK(encoded && same(client_body(*encoded), body));
        } else if (const auto* p = std::get_if<to_client::Pong>(&*msg)) {
            auto encoded = encode_client_msg(to_relay::Pong{p->data});
            FUZZ_CHECK(encoded && same(client_body(*encoded), body));
        } else if (const auto* h = std::get_if<to_client::Health>(&*msg)) {
            FUZZ_CHECK(version == ProtocolVersion::V1 && h->problem.size() == body.size());
        } else if (std::holds_alternative<to_client::Status>(*msg)) {
            FUZZ_CHECK(version != ProtocolVersion::V1);
        }
    }
    return 0;
}

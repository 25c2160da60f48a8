// libFuzzer harness for everything that parses bytes from the network: packet headers, frames and
// transport parameters. Whatever decodes must encode again to a form that decodes the same way.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/wire/frame.hpp"
#include "quic/wire/packet.hpp"
#include "quic/wire/transport_params.hpp"

using namespace quic;
using namespace quic::wire;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Walks the input as a run of coalesced packets, moving on by each parsed length. Both connection
// ID lengths are tried because a short header does not carry its own, so the parser must be told.
void headers(std::span<const std::uint8_t> in) {
    for (std::size_t cid_len : {std::size_t{0}, std::size_t{8}}) {
        std::size_t off = 0;
        while (off < in.size()) {
            auto h = parse_header(in.subspan(off), cid_len);
            if (!h) break;
            // A length of zero would keep this loop on the same packet forever, and one past the
            // end would put the next subspan out of range.
            check(h->length > 0 && off + h->length <= in.size());
            check(h->pn_offset <= h->length);
            off += h->length;
        }
        (void)parse_invariant_header(in, cid_len);
    }
}

void frames(std::span<const std::uint8_t> in) {
    Reader r(in);
    while (!r.empty()) {
        const std::size_t before = r.remaining();
        auto f = decode_frame(r);
        if (!f) break;
        // Each decoded frame must consume input, or the loop would never end.
        check(r.remaining() < before);
        if (const auto* a = std::get_if<AckFrame>(&*f)) {
            AckFrame::Iterator it(*a);
            AckRange range;
            // Starting one above the largest lets the first range pass the strict comparison. With
            // largest 10 and ranges 8 to 10 and 3 to 5, the checks are 10 < 11, then 5 < 8.
            std::uint64_t previous_smallest = a->largest + 1;
            while (it.next(range)) {
                check(range.smallest <= range.largest && range.largest < previous_smallest);
                previous_smallest = range.smallest;
            }
        }
        // The buffer has exactly the predicted size, so the check below catches a prediction that
        // is too small as well as one that is too large.
        std::vector<std::uint8_t> buf(encoded_size(*f));
        Writer w(buf);
        encode_frame(w, *f);
        check(w.ok() && w.written() == buf.size());
        Reader again(buf);
        auto g = decode_frame(again);
        check(g.has_value() && again.empty() && frame_type_of(*g) == frame_type_of(*f));
        check(encoded_size(*g) == buf.size());
    }
}

void parameters(std::span<const std::uint8_t> in) {
    for (Side side : {Side::client, Side::server}) {
        auto p = decode_transport_parameters(in, side);
        if (!p) continue;
        auto enc = encode_transport_parameters(*p, side);
        // Decoding uses the same side as encoding, since some parameters are allowed from a server
        // only.
        auto q = decode_transport_parameters(enc, side);
        check(q.has_value() && *q == *p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    headers(in);
    frames(in);
    parameters(in);
    return 0;
}

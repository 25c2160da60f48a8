// Signed packets from record relays and the DNS, and the endpoint records they carry. The input is taken
// both as a whole packet (which must fail cleanly unless genuinely signed) and as the DNS message of a
// packet the harness signs itself, so that the record reader is reached. A record that reads must build
// a packet that reads back to the same record; TXT attributes read from texts must write back to texts
// that read the same.
#include "fuzz/check.hpp"
#include "taln_dns/endpoint_info.hpp"
#include "taln_dns/signed_packet.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace taln_dns;

namespace {

const taln_base::SecretKey& secret() {
    static const taln_base::SecretKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return taln_base::SecretKey::from_bytes(seed);
    }();
    return key;
}

std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) {
    constexpr std::uint64_t timestamp = 1'700'000'000'000'000;
    std::vector<std::uint8_t> packet(SignedPacket::kMessageOffset);
    std::memcpy(packet.data(), secret().public_key().as_bytes().data(), 32);
    const auto signature = secret().sign(signable(timestamp, message)).to_bytes();
    std::memcpy(packet.data() + SignedPacket::kSignatureOffset, signature.data(), 64);
    for (int i = 0; i < 8; ++i) {
        packet[SignedPacket::kTimestampOffset + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
    }
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

void record_round_trip(const SignedPacket& packet) {
    auto info = EndpointInfo::from_pkarr_signed_packet(packet);
    if (!info) return;
    FUZZ_CHECK(info->endpoint_id == packet.public_key());
    (void)info->debug_string();
    auto rebuilt = info->to_pkarr_signed_packet(secret(), 30);
    if (!rebuilt) return;  // a record too large for one packet
    auto reread = SignedPacket::from_bytes(rebuilt->as_bytes());
    FUZZ_CHECK(reread.has_value());
    auto again = EndpointInfo::from_pkarr_signed_packet(*reread);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *info);
}

void attrs_round_trip(std::span<const std::uint8_t> in) {
    std::vector<std::string> texts;
    std::string current;
    for (std::uint8_t b : in) {
        if (b == '\n') texts.push_back(std::exchange(current, {}));
        else current.push_back(static_cast<char>(b));
    }
    texts.push_back(current);
    auto attrs = parse_txt_attrs(texts);
    if (!attrs) return;
    const EndpointInfo info = endpoint_info_from_attrs(secret().public_key(), *attrs);
    auto again = parse_txt_attrs(to_txt_strings(info.data));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(endpoint_info_from_attrs(secret().public_key(), *again) == info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto packet = SignedPacket::from_bytes(in)) record_round_trip(*packet);

    if (size <= SignedPacket::kMaxMessageLength) {
        const auto bytes = sign(in);
        auto packet = SignedPacket::from_bytes(bytes);
        if (packet) {
            FUZZ_CHECK(packet->public_key() == secret().public_key());
            record_round_trip(*packet);
        }
        (void)SignedPacket::from_relay_payload(secret().public_key(),
                                               std::span(bytes).subspan(SignedPacket::kSignatureOffset));
    }
    attrs_round_trip(in);
    return 0;
}

/*
 * Builds, checks and reads signed endpoint packets. Building encodes the TXT answers into a DNS
 * message, bounds its size, takes a timestamp from the process-wide counter, signs both together
 * and lays the parts out at fixed offsets. Checking runs the other way: it rebuilds the signed
 * bytes from the received timestamp and message, verifies them under the embedded key, and only
 * then decodes the DNS. Both directions go through `signable` and the big-endian helpers, so a
 * change to either must keep the two sides in agreement.
 */
#include "taln_dns/signed_packet.hpp"

#include "support/dns/message.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <atomic>

namespace taln_dns {

using support::Error;
using support::Expected;
using support::unexpected;
namespace dns = support::dns;

namespace {

// Used for both writing and reading, so the records `build` names are the ones
// `from_pkarr_signed_packet` asks for.
constexpr std::string_view kRecordName = "_taln";
// The DNS message's flags word: QR set, opcode QUERY, everything else clear.
constexpr std::uint16_t kResponseFlags = 0x8000;

// The timestamp of the most recently built packet, for the whole process.
std::atomic<std::uint64_t> last_timestamp{0};

// Fills from the last byte backwards, taking the low byte of `v` each time: 0x0102 ends as six
// zero bytes, then 01, 02. `out` must have room for 8 bytes.
void put_u64_be(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Inverse of `put_u64_be`; reads exactly 8 bytes, so the caller must have checked the length.
std::uint64_t get_u64_be(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

// An empty span gives "", which is how a record sitting directly at the origin compares equal to
// an empty name.
std::string join_labels(std::span<const std::string_view> labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) out.push_back('.');
        out.append(labels[i]);
    }
    return out;
}

}  // namespace

// The comparison with `origin` is case-sensitive and looks at the last label only. With origin
// "abc", "_taln" and "_taln." both become "_taln.abc", while "_taln.abc." just loses its final
// dot.
std::string normalize_name(std::string_view origin, std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::size_t dot = name.rfind('.');
    std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (last == origin) return std::string(name);
    if (last.empty() || last == "@") return std::string(origin);
    std::string out;
    out.reserve(name.size() + 1 + origin.size());
    out.append(name);
    out.push_back('.');
    out.append(origin);
    return out;
}

// The length is that of the message alone, in decimal: timestamp 5 with a 3-byte message gives
// "3:seqi5e1:v3:" and then the 3 bytes. Any change here invalidates the signatures of existing
// packets.
std::vector<std::uint8_t> signable(std::uint64_t timestamp, std::span<const std::uint8_t> message) {
    std::string prefix = fmt::format("3:seqi{}e1:v{}:", timestamp, message.size());
    std::vector<std::uint8_t> out;
    out.reserve(prefix.size() + message.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

std::uint64_t wall_clock_micros(std::chrono::system_clock::time_point now) {
    auto since_epoch = now.time_since_epoch();
    // A negative count cast to unsigned would become a huge number, and `next_timestamp` would
    // then keep the counter up there for the rest of the process.
    if (since_epoch.count() < 0) return 0;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch);
    return static_cast<std::uint64_t>(micros.count());
}

std::uint64_t next_timestamp(std::uint64_t now_micros) {
    std::uint64_t last = last_timestamp.load(std::memory_order_relaxed);
    while (true) {
        // With last 100, a clock reading of 90 gives 101 and a reading of 250 gives 250. So
        // packets built within one microsecond, or after the clock stepped back, still get
        // increasing timestamps.
        std::uint64_t candidate = std::max(last + 1, now_micros);
        // When another thread stored first, the failed exchange reloads `last`, and the candidate
        // is computed again from it; two callers can therefore never return the same value.
        if (last_timestamp.compare_exchange_weak(last, candidate, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed)) {
            return candidate;
        }
    }
}

// ---- building --------------------------------------------------------------------------------------

Expected<SignedPacket, Error> SignedPacket::build(const EndpointData& data,
                                                  const taln_base::SecretKey& secret_key, std::uint32_t ttl,
                                                  const WallClock& clock) {
    const EndpointId key = secret_key.public_key();
    const std::string origin = key.encode_z32();
    // "_taln." + 52 characters: always a valid name.
    auto owner = dns::Name::parse(normalize_name(origin, kRecordName));
    if (!owner) return unexpected(Error(SignedPacketBuildError::DnsError, std::move(owner).error()));

    dns::Message message;
    message.header = dns::Header::from_flags(0, kResponseFlags);
    std::vector<std::string> texts = to_txt_strings(data);
    message.answers.reserve(texts.size());
    for (std::string& text : texts) {
        dns::Record rec;
        rec.name = *owner;
        rec.rclass = dns::Class::IN;
        rec.ttl = ttl;
        dns::rdata::Txt txt;
        txt.strings.push_back(std::move(text));
        rec.data = std::move(txt);
        message.answers.push_back(std::move(rec));
    }
    auto encoded = dns::encode(message);
    if (!encoded) return unexpected(Error(SignedPacketBuildError::DnsError, std::move(encoded).error()));
    const std::vector<std::uint8_t>& msg = *encoded;
    // Measured on the encoded message, since name compression makes the size differ from the sum
    // of the records.
    if (msg.size() > kMaxMessageLength) {
        return unexpected(Error::with_message(
            SignedPacketBuildError::PacketTooLarge,
            fmt::format("DNS packet too large: {} bytes (max {})", msg.size(), kMaxMessageLength)));
    }

    // The clock is read only once the message is known to fit, so a failed build uses no timestamp.
    const std::uint64_t timestamp = next_timestamp(wall_clock_micros(clock()));
    // The signature covers timestamp and message but not the key bytes; the key takes part by
    // being the one that verifies.
    const taln_base::Signature signature = secret_key.sign(signable(timestamp, msg));

    std::vector<std::uint8_t> bytes(kMessageOffset + msg.size());
    std::copy(key.as_bytes().begin(), key.as_bytes().end(), bytes.begin() + kKeyOffset);
    std::copy(signature.to_bytes().begin(), signature.to_bytes().end(), bytes.begin() + kSignatureOffset);
    // Must be the same value that was signed above, because `from_bytes` rebuilds the signed bytes
    // from this field.
    put_u64_be(bytes.data() + kTimestampOffset, timestamp);
    std::copy(msg.begin(), msg.end(), bytes.begin() + kMessageOffset);
    return SignedPacket(std::move(bytes), key);
}

Expected<SignedPacket, Error> EndpointInfo::to_pkarr_signed_packet(const taln_base::SecretKey& secret_key,
                                                                   std::uint32_t ttl) const {
    auto packet = SignedPacket::build(data, secret_key, ttl, [] { return std::chrono::system_clock::now(); });
    if (!packet) return unexpected(Error(EncodingError::FailedBuildingPacket, std::move(packet).error()));
    return packet;
}

// ---- checking --------------------------------------------------------------------------------------

Expected<SignedPacket, Error> SignedPacket::from_bytes(std::span<const std::uint8_t> bytes) {
    // Every fixed-offset `subspan` below relies on this check. A packet of exactly 104 bytes
    // passes it with an empty message.
    if (bytes.size() < kMinLength) {
        return unexpected(Error::with_message(
            SignedPacketVerifyError::TooShort,
            fmt::format("Signed packet too short: {} bytes (min {})", bytes.size(), kMinLength)));
    }
    if (bytes.size() > kMaxLength) {
        return unexpected(Error::with_message(
            SignedPacketVerifyError::TooLarge,
            fmt::format("Signed packet too large: {} bytes (max {})", bytes.size(), kMaxLength)));
    }
    auto key = EndpointId::from_bytes(bytes.subspan(kKeyOffset, EndpointId::length));
    if (!key) return unexpected(Error(SignedPacketVerifyError::InvalidKey, std::move(key).error()));

    auto message = bytes.subspan(kMessageOffset);
    auto signature = taln_base::Signature::from_bytes(
        bytes.subspan(kSignatureOffset).first<taln_base::Signature::length>());
    // Verified before decoding, so the DNS decoder runs only on bytes signed by the packet's key.
    auto verified = key->verify(signable(get_u64_be(bytes.data() + kTimestampOffset), message), signature);
    if (!verified) {
        return unexpected(Error(SignedPacketVerifyError::SignatureError, std::move(verified).error()));
    }

    // Decoded only to prove that the message parses; the result is dropped, and `txt_records`
    // decodes again when asked.
    auto decoded = dns::decode(message);
    if (!decoded) return unexpected(Error(SignedPacketVerifyError::DnsError, std::move(decoded).error()));

    // Copies the input, so the packet does not depend on the caller's buffer.
    return SignedPacket(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), *key);
}

Expected<SignedPacket, Error> SignedPacket::from_relay_payload(const EndpointId& key,
                                                               std::span<const std::uint8_t> payload) {
    // Puts the caller's key where `from_bytes` expects it, so the length limits apply to the sum:
    // a payload must have 72 to 1072 bytes.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(EndpointId::length + payload.size());
    bytes.insert(bytes.end(), key.as_bytes().begin(), key.as_bytes().end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return from_bytes(bytes);
}

taln_base::Signature SignedPacket::signature() const {
    auto bytes = std::span(bytes_).subspan(kSignatureOffset).first<taln_base::Signature::length>();
    return taln_base::Signature::from_bytes(bytes);
}

std::uint64_t SignedPacket::timestamp() const { return get_u64_be(bytes_.data() + kTimestampOffset); }

// ---- reading ---------------------------------------------------------------------------------------

std::vector<std::string> SignedPacket::txt_records(std::string_view name) const {
    std::vector<std::string> out;
    const std::string origin = key_.encode_z32();
    const std::string full = normalize_name(origin, name);
    auto message = dns::decode(dns_message());
    // A message that fails to decode looks the same to the caller as one without matching records.
    if (!message) return out;
    for (const dns::Record& rec : message->answers) {
        const auto* txt = rec.as<dns::rdata::Txt>();
        if (txt == nullptr) continue;
        std::vector<std::string_view> labels = rec.name.labels();
        bool counted = rec.name.to_string() == full;
        // Second chance for records whose origin label differs only in letter case: the origin is
        // compared without case, but the labels before it must equal `name` exactly as passed in.
        // The emptiness test protects `labels.back()`.
        if (!counted && !labels.empty() && support::text::eq_ignore_ascii_case(labels.back(), origin)) {
            counted = join_labels(std::span(labels).first(labels.size() - 1)) == name;
        }
        if (!counted) continue;
        std::string text = txt->joined();
        // Checked on the joined text, so a character split across two character-strings is still
        // accepted.
        if (support::text::is_valid_utf8(text)) out.push_back(std::move(text));
    }
    return out;
}

Expected<EndpointInfo, Error> EndpointInfo::from_pkarr_signed_packet(const SignedPacket& packet) {
    auto attrs = parse_txt_attrs(packet.txt_records(kRecordName));
    if (!attrs) return unexpected(std::move(attrs).error());
    // The endpoint id comes from the packet's key, not from the record names.
    return endpoint_info_from_attrs(packet.public_key(), *attrs);
}

}  // namespace taln_dns

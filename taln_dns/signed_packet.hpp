// Signed endpoint packets: an endpoint's record as a small DNS message of TXT records, signed with the
// endpoint's own Ed25519 key, so that anyone can check it without trusting the record relay that stores it.
//
// Layout (104 to 1104 bytes):
//   0    32  public key (the endpoint id)
//   32   64  Ed25519 signature over the signed bytes
//   96    8  timestamp, microseconds since the UNIX epoch, big-endian
//   104 0-1000  DNS message (RFC 1035 wire format)
// Signed bytes: "3:seqi{timestamp}e1:v{message length}:" followed by the message (BEP 44's signable form
// of a mutable item without salt). The relay payload is the packet without its first 32 bytes.
//
// The DNS message this module writes: ID 0, flags 0x8000 (a response, nothing else set), only answers, one
// TXT record per attribute text, each with exactly one character-string, class IN, the caller's TTL, all
// named "_taln.<z-base-32 key>" (written once, then pointers to offset 12).
//
// Timestamps: one counter for the whole process; each packet gets max(last + 1, wall clock), so timestamps
// strictly increase across all packets built by the process and never fall below the wall clock. A wall
// clock before the UNIX epoch counts as 0.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_dns/endpoint_info.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taln_dns {

// Errors of building a packet. Fields: PacketTooLarge  the message length (in the message);
// DnsError  source: the DNS encoder's error.
enum class SignedPacketBuildError { PacketTooLarge, DnsError };
// Errors of checking bytes as a packet. Fields: TooShort, TooLarge  the length (in the message);
// SignatureError  source: `SignatureError`;  DnsError  source: the DNS decoder's error;
// InvalidKey  source: `KeyParsingError` `InvalidKeyData`.
enum class SignedPacketVerifyError { TooShort, TooLarge, SignatureError, DnsError, InvalidKey };

// The wall clock the builder reads; tests replace it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class SignedPacket {
public:
    static constexpr std::size_t kKeyOffset = 0;
    static constexpr std::size_t kSignatureOffset = 32;
    static constexpr std::size_t kTimestampOffset = 96;
    static constexpr std::size_t kMessageOffset = 104;
    static constexpr std::size_t kMaxMessageLength = 1000;
    static constexpr std::size_t kMinLength = kMessageOffset;
    static constexpr std::size_t kMaxLength = kMessageOffset + kMaxMessageLength;

    // Checks, the first failing one deciding: length (TooShort, TooLarge), key (InvalidKey), signature
    // (SignatureError), DNS message (DnsError). The timestamp is not compared with the clock.
    static support::Expected<SignedPacket, support::Error> from_bytes(std::span<const std::uint8_t> bytes);
    // `from_bytes` of the key's 32 bytes followed by `payload`: a payload signed by another key fails.
    static support::Expected<SignedPacket, support::Error> from_relay_payload(
        const EndpointId& key, std::span<const std::uint8_t> payload);

    // Builds and signs a packet holding `data`'s TXT attributes. Errors: `SignedPacketBuildError`.
    static support::Expected<SignedPacket, support::Error> build(const EndpointData& data,
                                                                const taln_base::SecretKey& secret_key,
                                                                std::uint32_t ttl, const WallClock& clock);

    std::span<const std::uint8_t> as_bytes() const { return bytes_; }
    const EndpointId& public_key() const { return key_; }
    taln_base::Signature signature() const;
    std::uint64_t timestamp() const;
    std::span<const std::uint8_t> dns_message() const { return std::span(bytes_).subspan(kMessageOffset); }
    // The bytes uploaded to a record relay (everything after the key).
    std::span<const std::uint8_t> to_relay_payload() const {
        return std::span(bytes_).subspan(kSignatureOffset);
    }

    // The texts of the TXT records named `name` relative to this packet's key (see `normalize_name`), in
    // answer order, each record's character-strings joined; records that are not UTF-8 are skipped.
    std::vector<std::string> txt_records(std::string_view name) const;

    friend bool operator==(const SignedPacket& a, const SignedPacket& b) { return a.bytes_ == b.bytes_; }

private:
    SignedPacket(std::vector<std::uint8_t> bytes, EndpointId key) : bytes_(std::move(bytes)), key_(key) {}

    std::vector<std::uint8_t> bytes_;
    EndpointId key_;
};

// The full record name of `name` in the zone `origin`: "_taln" → "_taln.<origin>"; a name whose last label
// is the origin stays; "@" and "" give the origin. One final "." is dropped first.
std::string normalize_name(std::string_view origin, std::string_view name);

// "3:seqi{timestamp}e1:v{length}:" followed by `message`.
std::vector<std::uint8_t> signable(std::uint64_t timestamp, std::span<const std::uint8_t> message);

// The wall clock in microseconds since the UNIX epoch (0 before it).
std::uint64_t wall_clock_micros(std::chrono::system_clock::time_point now);

// The next packet timestamp for a clock reading: max(last + 1, now_micros), stored as the new last.
std::uint64_t next_timestamp(std::uint64_t now_micros);

}  // namespace taln_dns

template <>
struct support::ErrorCatalog<taln_dns::SignedPacketBuildError> {
    static constexpr std::string_view type_name = "SignedPacketBuildError";
    static constexpr ErrorVariant variants[] = {
        {"PacketTooLarge", "DNS packet too large: {} bytes (max {})"},
        {"DnsError", "DNS encoding error"},
    };
};

template <>
struct support::ErrorCatalog<taln_dns::SignedPacketVerifyError> {
    static constexpr std::string_view type_name = "SignedPacketVerifyError";
    static constexpr ErrorVariant variants[] = {
        {"TooShort", "Signed packet too short: {} bytes (min {})"},
        {"TooLarge", "Signed packet too large: {} bytes (max {})"},
        {"SignatureError", "Invalid signature"},
        {"DnsError", "DNS decoding error"},
        {"InvalidKey", "Invalid public key"},
    };
};

// Packet protection (RFC 9001 §5): AEAD in place and header protection. Each key is keyed once (a
// GnuTLS AEAD handle, an OpenSSL context for header protection); per packet only the nonce (or the
// header-protection sample) changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quic::crypto {

enum class Aead : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };

constexpr std::size_t aead_tag_len = 16;
constexpr std::size_t aead_iv_len = 12;
constexpr std::size_t hp_sample_len = 16;
constexpr std::size_t key_len(Aead a) { return a == Aead::aes_128_gcm ? 16 : 32; }

enum class Direction : std::uint8_t { seal, open };

// One direction of one key phase. The nonce is IV xor (path_id(32) ‖ 0b00 ‖ pn(62)); for path 0 that is
// the RFC 9001 nonce, for other paths the multipath one.
class PacketKey {
public:
    virtual ~PacketKey() = default;
    // Encrypts `payload` in place and writes the 16-byte tag to `tag`.
    virtual bool seal(std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
                      std::span<std::uint8_t> payload, std::uint8_t* tag) = 0;
    // Decrypts `ciphertext` (tag last) in place; false when authentication fails.
    virtual bool open(std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
                      std::span<std::uint8_t> ciphertext) = 0;
};

class HeaderKey {
public:
    virtual ~HeaderKey() = default;
    // The 5-byte mask for a 16-byte sample.
    virtual bool mask(const std::uint8_t* sample, std::uint8_t* out) = 0;
};

// nullptr if OpenSSL refuses the key (wrong length or allocation failure).
std::unique_ptr<PacketKey> make_packet_key(Aead a, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv, Direction dir);
std::unique_ptr<HeaderKey> make_header_key(Aead a, std::span<const std::uint8_t> hp);

// The nonce for a packet, exposed for tests of the multipath layout.
void compute_nonce(std::span<const std::uint8_t> iv, std::uint32_t path_id, std::uint64_t pn,
                   std::uint8_t* out);

// Header protection of a packet whose payload is already sealed: masks the first byte's low bits and
// the packet number. The sample starts 4 bytes after `pn_offset`.
bool protect_header(HeaderKey& hp, std::span<std::uint8_t> packet, std::size_t pn_offset, std::size_t pn_len);
// Removes header protection in place and reports the packet-number length.
bool unprotect_header(HeaderKey& hp, std::span<std::uint8_t> packet, std::size_t pn_offset,
                      std::size_t& pn_len);

}  // namespace quic::crypto

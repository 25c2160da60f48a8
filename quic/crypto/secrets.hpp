// Key schedule pieces of RFC 9001: Initial secrets, packet keys from a traffic secret, the key-update
// secret, and the Retry integrity tag.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/crypto/hkdf.hpp"
#include "quic/crypto/packet_key.hpp"
#include "quic/wire/connection_id.hpp"

namespace quic::crypto {

struct CipherSuite {
    Aead aead = Aead::aes_128_gcm;
    Hash hash = Hash::sha256;
    friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

constexpr CipherSuite initial_suite{Aead::aes_128_gcm, Hash::sha256};

// key, iv and hp derived from a traffic secret with "quic key", "quic iv", "quic hp".
struct KeyMaterial {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, aead_iv_len> iv{};
    std::array<std::uint8_t, 32> hp{};
    std::size_t key_len = 0;
    ~KeyMaterial();
    std::span<const std::uint8_t> key_span() const { return {key.data(), key_len}; }
    std::span<const std::uint8_t> hp_span() const { return {hp.data(), key_len}; }
};

bool derive_key_material(CipherSuite suite, std::span<const std::uint8_t> secret, KeyMaterial& out);

// Packet and header keys for one direction.
struct DirectionalKeys {
    std::unique_ptr<PacketKey> packet;
    std::unique_ptr<HeaderKey> header;
    explicit operator bool() const { return packet && header; }
};

DirectionalKeys make_directional_keys(CipherSuite suite, std::span<const std::uint8_t> secret, Direction dir);
// Only the packet key, for the next key phase (header keys do not change on key update).
std::unique_ptr<PacketKey> make_packet_key_from_secret(CipherSuite suite,
                                                       std::span<const std::uint8_t> secret, Direction dir);

// The secret of the next key phase: HKDF-Expand-Label(secret, "quic ku", "", Hash.length).
bool next_key_phase_secret(Hash h, const Secret& current, Secret& next);

struct InitialSecrets {
    Secret client;
    Secret server;
};
// Initial secrets for QUIC version 1 from the client's first Destination Connection ID.
bool derive_initial_secrets(const wire::ConnectionId& client_dcid, InitialSecrets& out);

// The Retry Integrity Tag (RFC 9001 §5.8) over the Retry packet without its tag.
bool retry_integrity_tag(const wire::ConnectionId& original_dcid,
                         std::span<const std::uint8_t> retry_without_tag, std::uint8_t* tag_out);

}  // namespace quic::crypto

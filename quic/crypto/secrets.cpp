/*
 * Derives QUIC secrets with HKDF and turns them into packet and header keys. A traffic secret is
 * expanded into a KeyMaterial, which feeds the factories of the packet-key code and is wiped when
 * it goes out of scope. Initial secrets come from a fixed salt and the client's connection ID, so
 * both ends can compute them before any handshake. The Retry tag uses the same AEAD with a
 * constant key and nonce.
 */
#include "quic/crypto/secrets.hpp"

#include <openssl/crypto.h>

#include <vector>

namespace quic::crypto {

namespace {
constexpr std::uint8_t initial_salt_v1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t retry_key_v1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                         0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t retry_nonce_v1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                           0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
}  // namespace

// Wipes both arrays in full, whatever key_len says. OPENSSL_cleanse is used because a compiler may
// drop a plain memset on memory about to die.
KeyMaterial::~KeyMaterial() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(hp.data(), hp.size());
}

bool derive_key_material(CipherSuite suite, std::span<const std::uint8_t> secret, KeyMaterial& out) {
    // Must be set first, since it sizes the key and hp outputs: for AES-128, 16 of the 32 bytes
    // are filled. A failure part way leaves `out` partly written.
    out.key_len = key_len(suite.aead);
    return hkdf_expand_label(suite.hash, secret, "quic key", {}, {out.key.data(), out.key_len}) &&
           hkdf_expand_label(suite.hash, secret, "quic iv", {}, out.iv) &&
           hkdf_expand_label(suite.hash, secret, "quic hp", {}, {out.hp.data(), out.key_len});
}

DirectionalKeys make_directional_keys(CipherSuite suite, std::span<const std::uint8_t> secret,
                                      Direction dir) {
    KeyMaterial m;
    DirectionalKeys k;
    // Failure gives an object that tests false. A factory failure below has the same effect,
    // because DirectionalKeys needs both pointers.
    if (!derive_key_material(suite, secret, m)) return k;
    k.packet = make_packet_key(suite.aead, m.key_span(), m.iv, dir);
    k.header = make_header_key(suite.aead, m.hp_span());
    return k;
}

std::unique_ptr<PacketKey> make_packet_key_from_secret(CipherSuite suite,
                                                       std::span<const std::uint8_t> secret, Direction dir) {
    KeyMaterial m;
    if (!derive_key_material(suite, secret, m)) return nullptr;
    return make_packet_key(suite.aead, m.key_span(), m.iv, dir);
}

bool next_key_phase_secret(Hash h, const Secret& current, Secret& next) {
    // Deriving into a temporary lets `next` be the same object as `current`, and leaves `next`
    // unchanged on failure.
    Secret tmp;
    if (!hkdf_expand_label(h, current.span(), "quic ku", {}, tmp.writable(hash_len(h)))) return false;
    next = tmp;
    return true;
}

bool derive_initial_secrets(const wire::ConnectionId& client_dcid, InitialSecrets& out) {
    Secret initial;
    // 32 is the SHA-256 output length. The two labels then split this one secret into a separate
    // secret for each sender.
    if (!hkdf_extract(Hash::sha256, initial_salt_v1, client_dcid.span(), initial.writable(32))) return false;
    return hkdf_expand_label(Hash::sha256, initial.span(), "client in", {}, out.client.writable(32)) &&
           hkdf_expand_label(Hash::sha256, initial.span(), "server in", {}, out.server.writable(32));
}

bool retry_integrity_tag(const wire::ConnectionId& original_dcid,
                         std::span<const std::uint8_t> retry_without_tag, std::uint8_t* tag_out) {
    // The pseudo-packet is the original DCID (length-prefixed) followed by the Retry packet.
    std::vector<std::uint8_t> pseudo;
    pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
    // The length prefix is one byte, so an 8-byte DCID and a 60-byte Retry make 69 bytes.
    pseudo.push_back(static_cast<std::uint8_t>(original_dcid.size()));
    pseudo.insert(pseudo.end(), original_dcid.span().begin(), original_dcid.span().end());
    pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
    // The pseudo-packet is passed as the header with an empty payload, so seal writes nothing but
    // the 16-byte tag, for which `tag_out` must have room.
    auto key = make_packet_key(Aead::aes_128_gcm, retry_key_v1, retry_nonce_v1, Direction::seal);
    if (!key) return false;
    // With packet number 0 the nonce is the fixed Retry nonce itself.
    return key->seal(0, 0, pseudo, {}, tag_out);
}

}  // namespace quic::crypto

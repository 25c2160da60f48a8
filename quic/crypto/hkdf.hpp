// HKDF (RFC 5869) and TLS 1.3's HKDF-Expand-Label through OpenSSL's EVP_KDF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quic::crypto {

enum class Hash : std::uint8_t { sha256, sha384 };

constexpr std::size_t hash_len(Hash h) { return h == Hash::sha256 ? 32 : 48; }
constexpr std::size_t max_secret_len = 48;

// A TLS secret of up to 48 bytes; wiped when destroyed.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t> b);
    Secret(const Secret& o) : Secret(o.span()) {}
    Secret& operator=(const Secret& o);
    ~Secret();

    std::span<const std::uint8_t> span() const { return {bytes_.data(), len_}; }
    std::span<std::uint8_t> writable(std::size_t len);
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

private:
    std::array<std::uint8_t, max_secret_len> bytes_{};
    std::size_t len_ = 0;
};

// Both return false only if OpenSSL fails (allocation or a missing provider).
bool hkdf_extract(Hash h, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> out);
bool hkdf_expand_label(Hash h, std::span<const std::uint8_t> secret, std::string_view label,
                       std::span<const std::uint8_t> context, std::span<std::uint8_t> out);

}  // namespace quic::crypto

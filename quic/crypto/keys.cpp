#include "quic/crypto/keys.hpp"

#include <sodium.h>

namespace quic::crypto {

void SystemRandom::fill(std::span<std::uint8_t> out) {
    // libsodium's generator cannot fail: it reads the kernel's CSPRNG.
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace quic::crypto
